// The JSON form of journal documents, declared once: each step kind's field table, the tagged
// union of the kinds, and the table of the paths each kind names. The stored bytes are those of
// every earlier version; older documents (without the newer optional keys) still read.
#include "journal/record.hpp"

#include <algorithm>
#include <array>

#include "journal/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal/files.hpp"

namespace json = kestrom::contracts::json;
namespace step = kestrom::core::step;
using kestrom::core::JournalRecord;
using kestrom::core::Kept;
using kestrom::core::Sql;
using kestrom::core::Step;
using namespace std::string_view_literals;

template <>
struct json::Record<Sql> {
  static constexpr std::string_view name = "Sql";
  static constexpr auto fields =
      FieldTable{required("statement", &Sql::statement), required("params", &Sql::params)};
};

template <>
struct json::Record<step::CreateDir> {
  static constexpr std::string_view name = "CreateDir";
  static constexpr auto fields = FieldTable{required("path", &step::CreateDir::path)};
};
template <>
struct json::Record<step::NewTree> {
  static constexpr std::string_view name = "NewTree";
  static constexpr auto fields = FieldTable{required("path", &step::NewTree::path),
                                            optional("fingerprint", &step::NewTree::fingerprint)};
};
template <>
struct json::Record<step::Rename> {
  static constexpr std::string_view name = "Rename";
  static constexpr auto fields =
      FieldTable{required("from", &step::Rename::from), required("to", &step::Rename::to),
                 optional("identity", &step::Rename::identity)};
};
template <>
struct json::Record<step::WriteFile> {
  static constexpr std::string_view name = "WriteFile";
  static constexpr auto fields = FieldTable{required("path", &step::WriteFile::path),
                                            optional("backup", &step::WriteFile::backup),
                                            optional("old_sha", &step::WriteFile::old_sha),
                                            required("new_sha", &step::WriteFile::new_sha)};
};
template <>
struct json::Record<step::CodexPlugin> {
  static constexpr std::string_view name = "CodexPlugin";
  static constexpr auto fields = FieldTable{required("config", &step::CodexPlugin::config),
                                            required("selector", &step::CodexPlugin::selector),
                                            optional("before", &step::CodexPlugin::before),
                                            optional("after", &step::CodexPlugin::after)};
};
template <>
struct json::Record<step::RemoveFile> {
  static constexpr std::string_view name = "RemoveFile";
  static constexpr auto fields = FieldTable{
      required("path", &step::RemoveFile::path), required("backup", &step::RemoveFile::backup),
      required("old_sha", &step::RemoveFile::old_sha), optional("mode", &step::RemoveFile::mode),
      // Newer than the key "mode" (which stays null): older documents leave it out.
      defaulted("permissions", &step::RemoveFile::permissions).omit_when_empty()};
};
template <>
struct json::Record<step::RemoveDir> {
  static constexpr std::string_view name = "RemoveDir";
  static constexpr auto fields = FieldTable{required("path", &step::RemoveDir::path),
                                            optional("mode", &step::RemoveDir::mode)};
};
template <>
struct json::Record<step::MakeLink> {
  static constexpr std::string_view name = "MakeLink";
  static constexpr auto fields = FieldTable{required("link", &step::MakeLink::link),
                                            required("target", &step::MakeLink::target)};
};
template <>
struct json::Record<step::RemoveLink> {
  static constexpr std::string_view name = "RemoveLink";
  static constexpr auto fields = FieldTable{required("link", &step::RemoveLink::link),
                                            required("target", &step::RemoveLink::target)};
};
template <>
struct json::Record<step::MakeOwnedLink> {
  static constexpr std::string_view name = "MakeOwnedLink";
  static constexpr auto fields = FieldTable{required("link", &step::MakeOwnedLink::link),
                                            required("target", &step::MakeOwnedLink::target),
                                            optional("identity", &step::MakeOwnedLink::identity)};
};
template <>
struct json::Record<step::SplitAlias> {
  static constexpr std::string_view name = "SplitAlias";
  static constexpr auto fields = FieldTable{required("dir", &step::SplitAlias::dir),
                                            required("target", &step::SplitAlias::target)};
};
template <>
struct json::Record<step::Db> {
  static constexpr std::string_view name = "Db";
  static constexpr auto fields = FieldTable{required("undo", &step::Db::undo)};
};
template <>
struct json::Record<step::CodexEntry> {
  static constexpr std::string_view name = "CodexEntry";
  static constexpr auto fields = FieldTable{
      required("config", &step::CodexEntry::config), required("home", &step::CodexEntry::home),
      required("skill", &step::CodexEntry::skill), optional("before", &step::CodexEntry::before),
      optional("after", &step::CodexEntry::after),
      // Newer than the others: older documents leave it out, and read as a file that existed.
      defaulted("created", &step::CodexEntry::created).omit_when_empty()};
};

// The tags in the order of the kinds; the array's size is deduced, so a kind without its name
// (or a name without its kind) fails the assertion below.
template <>
struct json::Tagged<Step> {
  static constexpr std::string_view name = "Step";
  static constexpr std::string_view tag = "step";
  static constexpr std::array names{
      "createDir"sv,  "newTree"sv,   "rename"sv,    "writeFile"sv,  "codexPlugin"sv,
      "removeFile"sv, "removeDir"sv, "makeLink"sv,  "removeLink"sv, "makeOwnedLink"sv,
      "splitAlias"sv, "db"sv,        "codexEntry"sv};
};
static_assert(json::Tagged<Step>::names.size() == std::variant_size_v<Step>,
              "one tag per step kind");

namespace {

using StepTags = json::Tagged<Step>;
constexpr std::string_view kTagExpectation = "a string";
constexpr std::string_view kStepExpectation = "internally tagged enum Step";

std::size_t tag_index(std::string_view tag) {
  const auto& names = StepTags::names;
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), tag) - names.begin());
}

std::string unknown_tag(std::string_view tag) {
  return json::detail::unknown_variant_message(tag, StepTags::names.data(), StepTags::names.size());
}

// Reads over the step object under the cursor with `probe` (a copy of the document's reader,
// so at the same place and with the same nesting budget) and finds its tag: exactly one "step"
// member holding a string. A fault of the tag is returned in `fault`, to be placed after the
// object as a fault of the object itself; a fault of the text is left in the probe.
bool scan_step_tag(json::Reader& probe, std::string& tag, std::string& fault) {
  if (!probe.enter()) return false;
  probe.bump();
  bool first = true;
  bool seen = false;
  std::string_view key;
  int k = 0;
  while ((k = probe.next_key(first, probe.key_scratch(), key)) > 0) {
    const bool is_tag = key == StepTags::tag;
    if (!probe.read_colon()) return false;
    if (!is_tag || !fault.empty()) {
      if (!probe.skip_value()) return false;
      continue;
    }
    if (seen) {
      fault = json::detail::duplicate_field_message(StepTags::tag);
      if (!probe.skip_value()) return false;
      continue;
    }
    seen = true;
    if (probe.peek_nonspace() != '"') {
      json::Reader describe = probe;
      describe.invalid_type(kTagExpectation);
      fault = describe.error().message;
      if (!probe.skip_value()) return false;
      continue;
    }
    if (!probe.read_string(tag)) return false;
  }
  if (k < 0) return false;
  probe.leave();
  if (!probe.end_object(true)) return false;
  if (fault.empty() && !seen) fault = json::detail::missing_field_message(StepTags::tag);
  return true;
}

// Reads the step of kind `index` in place: the kind's record reads the object with the document's
// own reader, skipping the tag as a key it does not know, so its faults are placed where they are.
template <std::size_t... I>
bool read_step_kind(std::size_t index, json::Reader& r, Step& out, std::index_sequence<I...>) {
  using Fn = bool (*)(json::Reader&, Step&);
  static constexpr Fn table[] = {+[](json::Reader& reader, Step& step) {
    auto& kind = step.template emplace<I>();
    return json::Codec<std::variant_alternative_t<I, Step>>::read(reader, kind);
  }...};
  return table[index](r, out);
}

template <std::size_t... I>
bool step_from_value(std::size_t index, const json::Value& v, Step& out, std::string& error,
                     std::index_sequence<I...>) {
  using Fn = bool (*)(const json::Value&, Step&, std::string&);
  static constexpr Fn table[] = {+[](const json::Value& value, Step& step, std::string& e) {
    auto& kind = step.template emplace<I>();
    return json::Codec<std::variant_alternative_t<I, Step>>::from_value(value, kind, e);
  }...};
  return table[index](v, out, error);
}

using StepKinds = std::make_index_sequence<std::variant_size_v<Step>>;

}  // namespace

// Steps are read with the document's reader in place (so one nesting budget spans the whole
// document and a fault is placed where it stands) and written tag first.
template <>
struct json::Codec<Step> {
  static bool read(Reader& r, Step& out) {
    const int c = r.peek_nonspace();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '{') return r.invalid_type(kStepExpectation);
    Reader probe = r;
    std::string tag;
    std::string fault;
    if (!scan_step_tag(probe, tag, fault)) {
      r = std::move(probe);
      return false;
    }
    std::size_t index = tag_index(tag);
    if (fault.empty() && index == StepTags::names.size()) fault = unknown_tag(tag);
    if (!fault.empty()) {
      r = std::move(probe);
      return r.fail_here(std::move(fault));
    }
    return read_step_kind(index, r, out, StepKinds{});
  }

  static bool from_value(const Value& v, Step& out, std::string& error) {
    if (!v.is_object()) {
      error = invalid_type_message(describe_value(v), kStepExpectation);
      return false;
    }
    const Value* tag = v.find(StepTags::tag);
    if (tag == nullptr) {
      error = detail::missing_field_message(StepTags::tag);
      return false;
    }
    if (!tag->is_string()) {
      error = invalid_type_message(describe_value(*tag), kTagExpectation);
      return false;
    }
    const std::size_t index = tag_index(tag->as_string());
    if (index == StepTags::names.size()) {
      error = unknown_tag(tag->as_string());
      return false;
    }
    return step_from_value(index, v, out, error, StepKinds{});
  }

  static void write(Writer& w, const Step& s) {
    w.begin_object();
    w.key(StepTags::tag);
    w.string(StepTags::names[s.index()]);
    std::visit(
        [&](const auto& kind) {
          Codec<std::remove_cvref_t<decltype(kind)>>::write_members(w, kind);
        },
        s);
    w.end_object();
  }

  static Value to_value(const Step& s) {
    Value out = std::visit(
        [](const auto& kind) { return Codec<std::remove_cvref_t<decltype(kind)>>::to_value(kind); },
        s);
    out.set(std::string(StepTags::tag), Value::string(std::string(StepTags::names[s.index()])));
    detail::sort_members(out.as_object());
    return out;
  }

  static bool is_empty(const Step&) { return false; }
};

template <>
struct json::Record<Kept> {
  static constexpr std::string_view name = "Kept";
  static constexpr auto fields = FieldTable{
      required("from", &Kept::from), required("to", &Kept::to), defaulted("done", &Kept::done)};
};

template <>
struct json::Record<JournalRecord> {
  static constexpr std::string_view name = "JournalRecord";
  static constexpr auto fields =
      FieldTable{required("id", &JournalRecord::id), required("title", &JournalRecord::title),
                 required("steps", &JournalRecord::steps), defaulted("kept", &JournalRecord::kept),
                 defaulted("refused", &JournalRecord::refused),
                 defaulted("resolving", &JournalRecord::resolving),
                 // Only an undo in progress stores it; older documents never do.
                 defaulted("touched", &JournalRecord::touched).omit_when_empty()};
};

namespace kestrom::core {

namespace {

namespace fs = std::filesystem;
namespace texts = journal_texts;

// The paths each kind names for its folder (the undo's touched folders). Every kind has an
// entry: a kind without one fails to compile where the table is read.
template <typename K>
struct StepFolders;
template <>
struct StepFolders<step::CreateDir> {
  static constexpr std::array paths{&step::CreateDir::path};
};
template <>
struct StepFolders<step::NewTree> {
  static constexpr std::array paths{&step::NewTree::path};
};
template <>
struct StepFolders<step::Rename> {
  static constexpr std::array paths{&step::Rename::from, &step::Rename::to};
};
template <>
struct StepFolders<step::WriteFile> {
  static constexpr std::array paths{&step::WriteFile::path};
};
template <>
struct StepFolders<step::CodexPlugin> {
  static constexpr std::array paths{&step::CodexPlugin::config};
};
template <>
struct StepFolders<step::RemoveFile> {
  static constexpr std::array paths{&step::RemoveFile::path};
};
template <>
struct StepFolders<step::RemoveDir> {
  static constexpr std::array paths{&step::RemoveDir::path};
};
template <>
struct StepFolders<step::MakeLink> {
  static constexpr std::array paths{&step::MakeLink::link};
};
template <>
struct StepFolders<step::RemoveLink> {
  static constexpr std::array paths{&step::RemoveLink::link};
};
template <>
struct StepFolders<step::MakeOwnedLink> {
  static constexpr std::array paths{&step::MakeOwnedLink::link};
};
template <>
struct StepFolders<step::SplitAlias> {
  static constexpr std::array paths{&step::SplitAlias::dir};
};
template <>
struct StepFolders<step::Db> {
  static constexpr std::array<fs::path step::Db::*, 0> paths{};
};
template <>
struct StepFolders<step::CodexEntry> {
  static constexpr std::array paths{&step::CodexEntry::config};
};

bool path_ok(const fs::path& p) { return contracts::is_valid_utf8(p.native()); }

// Every path member of a step, as its field table declares them.
template <typename K>
bool step_paths_ok(const K& kind) {
  return json::field_table_apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using M = typename std::remove_cvref_t<decltype(f)>::Member;
          if constexpr (std::is_same_v<M, fs::path>) {
            return path_ok(kind.*(f.member));
          } else {
            return true;
          }
        };
        return (one(field) && ...);
      },
      json::Record<K>::fields);
}

bool record_paths_ok(const JournalRecord& record) {
  for (const auto& s : record.steps) {
    if (!std::visit([](const auto& kind) { return step_paths_ok(kind); }, s)) return false;
  }
  for (const auto& k : record.kept) {
    if (!path_ok(k.from) || !path_ok(k.to)) return false;
  }
  for (const auto& t : record.touched) {
    if (!path_ok(t)) return false;
  }
  return (!record.refused || path_ok(*record.refused)) &&
         (!record.resolving || path_ok(*record.resolving));
}

std::size_t estimated_size(const JournalRecord& record) {
  std::size_t size = 128 + record.id.size() + record.title.size();
  for (const auto& s : record.steps) {
    size += 320;  // keys, two digests and a path or two of ordinary length
    if (const auto* db = std::get_if<step::Db>(&s)) {
      for (const auto& sql : db->undo) size += sql.statement.size() + 32 * sql.params.size();
    }
  }
  return size + 160 * record.kept.size() + 96 * record.touched.size();
}

LibraryError invalid_path() { return LibraryError::internal(std::string(texts::kInvalidUtf8Path)); }

}  // namespace

Sql journal_sql_new(std::string statement, std::vector<contracts::json::Value> params) {
  return Sql{std::move(statement), std::move(params)};
}

Result<std::string, LibraryError> journal_record_to_json(const JournalRecord& record) {
  if (!record_paths_ok(record)) return unexpected(invalid_path());
  // One allocation of about the final size instead of a series of growing copies: the document
  // is written again for every step, so this runs often on texts of tens of kilobytes.
  std::string out;
  out.reserve(estimated_size(record));
  json::Writer writer(out);
  json::Codec<JournalRecord>::write(writer, record);
  return out;
}

Result<JournalRecord, contracts::json::ReadError> journal_record_from_json(std::string_view text) {
  return json::from_json<JournalRecord>(text);
}

std::vector<fs::path> journal_paths(const JournalRecord& record) {
  std::vector<fs::path> paths;
  for (const auto& s : record.steps) {
    std::visit(
        [&](const auto& kind) {
          for (auto member : StepFolders<std::remove_cvref_t<decltype(kind)>>::paths) {
            paths.push_back(kind.*member);
          }
        },
        s);
  }
  return paths;
}

namespace detail {

std::string_view step_tag(const Step& s) { return StepTags::names[s.index()]; }

std::vector<fs::path> journal_touched_folders(const JournalRecord& record) {
  std::vector<fs::path> folders;
  auto add = [&](fs::path folder) {
    if (folder.empty()) return;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  };
  for (const auto& folder : record.touched) add(folder);
  for (const auto& path : journal_paths(record)) add(path.parent_path());
  return folders;
}

Result<std::string, LibraryError> kept_list_to_pretty_json(const std::vector<Kept>& kept) {
  for (const auto& k : kept) {
    if (!path_ok(k.from) || !path_ok(k.to)) return unexpected(invalid_path());
  }
  return json::to_json_indented(kept);
}

}  // namespace detail

}  // namespace kestrom::core
