// The JSON form of journal documents, declared once for the record framework. Steps are tagged
// inside their object by "step": written first, read wherever it stands.
#include <array>

#include "journal/text.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/journal/journal_record.hpp"

namespace json = kestrom::contracts::json;
namespace step = kestrom::core::step;
using kestrom::core::JournalRecord;
using kestrom::core::Kept;
using kestrom::core::Sql;
using kestrom::core::Step;

// The quoted keys are the stored form and the member pointers the C++ side. A member can be
// renamed freely, but a changed key no longer matches journals already stored. The same holds for
// every record below.
template <>
struct json::Record<Sql> {
  static constexpr std::string_view name = "Sql";
  static constexpr auto fields =
      std::tuple{required("statement", &Sql::statement), required("params", &Sql::params)};
};

template <>
struct json::Record<step::CreateDir> {
  static constexpr std::string_view name = "CreateDir";
  static constexpr auto fields = std::tuple{required("path", &step::CreateDir::path)};
};
// `fingerprint` is optional because journal_new_tree_begin stores the step before the tree is
// filled, and journal_new_tree_finish adds the fingerprint and stores the document again. A
// journal stopped between the two has none.
template <>
struct json::Record<step::NewTree> {
  static constexpr std::string_view name = "NewTree";
  static constexpr auto fields = std::tuple{required("path", &step::NewTree::path),
                                            optional("fingerprint", &step::NewTree::fingerprint)};
};
// `identity` is left out when the entry could not be identified before the move. The undo then has
// only presence to go by, so readers must accept a rename without it.
template <>
struct json::Record<step::Rename> {
  static constexpr std::string_view name = "Rename";
  static constexpr auto fields =
      std::tuple{required("from", &step::Rename::from), required("to", &step::Rename::to),
                 optional("identity", &step::Rename::identity)};
};
// `backup` and `old_sha` are set together, and only when a file already stood at `path`. Without
// them the step created the file. `new_sha` is known before the write, so it is required.
template <>
struct json::Record<step::WriteFile> {
  static constexpr std::string_view name = "WriteFile";
  static constexpr auto fields = std::tuple{required("path", &step::WriteFile::path),
                                            optional("backup", &step::WriteFile::backup),
                                            optional("old_sha", &step::WriteFile::old_sha),
                                            required("new_sha", &step::WriteFile::new_sha)};
};
template <>
struct json::Record<step::CodexPlugin> {
  static constexpr std::string_view name = "CodexPlugin";
  static constexpr auto fields = std::tuple{required("config", &step::CodexPlugin::config),
                                            required("selector", &step::CodexPlugin::selector),
                                            optional("before", &step::CodexPlugin::before),
                                            optional("after", &step::CodexPlugin::after)};
};
template <>
struct json::Record<step::RemoveFile> {
  static constexpr std::string_view name = "RemoveFile";
  static constexpr auto fields = std::tuple{
      required("path", &step::RemoveFile::path), required("backup", &step::RemoveFile::backup),
      required("old_sha", &step::RemoveFile::old_sha), optional("mode", &step::RemoveFile::mode)};
};
template <>
struct json::Record<step::RemoveDir> {
  static constexpr std::string_view name = "RemoveDir";
  static constexpr auto fields = std::tuple{required("path", &step::RemoveDir::path),
                                            optional("mode", &step::RemoveDir::mode)};
};
template <>
struct json::Record<step::MakeLink> {
  static constexpr std::string_view name = "MakeLink";
  static constexpr auto fields = std::tuple{required("link", &step::MakeLink::link),
                                            required("target", &step::MakeLink::target)};
};
// The target is read from the link before it is removed. Once the link is gone this step is the
// only record of where it pointed, hence required.
template <>
struct json::Record<step::RemoveLink> {
  static constexpr std::string_view name = "RemoveLink";
  static constexpr auto fields = std::tuple{required("link", &step::RemoveLink::link),
                                            required("target", &step::RemoveLink::target)};
};
// `identity` can be known only after the link exists, while the step is stored before the link is
// made. A document stored in between holds the step without it, so it must stay optional.
template <>
struct json::Record<step::MakeOwnedLink> {
  static constexpr std::string_view name = "MakeOwnedLink";
  static constexpr auto fields = std::tuple{required("link", &step::MakeOwnedLink::link),
                                            required("target", &step::MakeOwnedLink::target),
                                            optional("identity", &step::MakeOwnedLink::identity)};
};
// Holds only the alias and its former target. The links made inside the new folder, one for each
// entry of the resolved folder, are not recorded one by one.
template <>
struct json::Record<step::SplitAlias> {
  static constexpr std::string_view name = "SplitAlias";
  static constexpr auto fields = std::tuple{required("dir", &step::SplitAlias::dir),
                                            required("target", &step::SplitAlias::target)};
};
// Only the undo statements are stored. The forward ones commit in the same transaction as this
// document, so a stored Db step means that they have landed.
template <>
struct json::Record<step::Db> {
  static constexpr std::string_view name = "Db";
  static constexpr auto fields = std::tuple{required("undo", &step::Db::undo)};
};
template <>
struct json::Record<step::CodexEntry> {
  static constexpr std::string_view name = "CodexEntry";
  static constexpr auto fields = std::tuple{
      required("config", &step::CodexEntry::config), required("home", &step::CodexEntry::home),
      required("skill", &step::CodexEntry::skill), optional("before", &step::CodexEntry::before),
      optional("after", &step::CodexEntry::after)};
};

namespace {

// The tags in the order of the kinds; the reader's list of expected variants follows it.
constexpr std::array<std::string_view, std::variant_size_v<Step>> kTags = {
    "createDir",  "newTree",   "rename",    "writeFile",  "codexPlugin",
    "removeFile", "removeDir", "makeLink",  "removeLink", "makeOwnedLink",
    "splitAlias", "db",        "codexEntry"};

// Both readers and both writers use this key. No step kind may have a field of the same name,
// since it would collide with the tag in the one flat object.
constexpr std::string_view kTagKey = "step";
constexpr std::string_view kStepExpectation = "internally tagged enum Step";

// Writes the fields into an object the caller has already opened, so they stand beside the tag and
// not in a nested object. The comma fold runs left to right, which keeps the order of the `fields`
// tuple.
template <typename K>
void write_fields(json::Writer& w, const K& kind) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (json::detail::write_field<K, I>(w, kind), ...);
  }
  (std::make_index_sequence<json::detail::field_count<K>>{});
}

// The counterpart of write_fields for a value tree: it appends to members that already hold the
// tag, so both forms give the same order.
template <typename K>
void fields_to_value(json::Value::Object& members, const K& kind) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (json::detail::field_to_value<K, I>(members, kind), ...);
  }
  (std::make_index_sequence<json::detail::field_count<K>>{});
}

// Builds the step of tag index `index` from an object holding its fields.
template <std::size_t I = 0>
kestrom::Result<Step, json::ReadError> step_from(std::size_t index, std::string_view object_text,
                                                 const json::Value* value) {
  // Turns the run-time index into a compile-time type by counting up. For index 2 the calls with I
  // = 0 and I = 1 pass it on, and I = 2 matches and builds a Rename.
  if constexpr (I < std::variant_size_v<Step>) {
    if (index != I) return step_from<I + 1>(index, object_text, value);
    using K = std::variant_alternative_t<I, Step>;
    // `value` decides the source: when it is set, `object_text` is ignored, and when it is null
    // the text is parsed. Both yield the same result type, so the error handling below serves
    // both.
    auto kind = value != nullptr ? json::from_value<K>(*value) : json::from_json<K>(object_text);
    if (!kind) return kestrom::unexpected(std::move(kind).error());
    // Built by index and not by type, so the alternative is exactly the one the tag named.
    return Step(std::in_place_index<I>, std::move(*kind));
  } else {
    // Ends the recursion for an index past the last kind. Both callers turn down an unknown tag
    // first, with a message that lists the expected ones.
    return kestrom::unexpected(json::ReadError{"unknown step kind"});
  }
}

std::string unknown_tag(std::string_view tag) {
  return json::detail::unknown_variant_message(tag, kTags.data(), kTags.size());
}

// Returns kTags.size() for a tag that is not listed. Callers must compare with that before using
// the index. The match is exact, so "CreateDir" is not found while "createDir" gives 0.
std::size_t tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return kTags.size();
}

// Finds the tag of a step object given as text: exactly one "step" member holding a string.
bool find_tag(json::Reader& outer, std::string_view object_text, std::string& tag) {
  // A second reader over the same text, so the scan does not move `outer`. Its errors are copied
  // to `outer`, the one whose error the caller of the codec sees.
  json::Reader r(object_text);
  r.peek_nonspace();
  if (!r.enter()) return outer.fail_here(r.error().message);
  r.bump();
  bool first = true;
  bool seen = false;
  std::string_view key;
  for (;;) {
    const int k = r.next_key(first, r.key_scratch(), key);
    if (k < 0) return outer.fail_here(r.error().message);
    if (k == 0) break;
    const bool is_tag = key == kTagKey;
    if (!r.read_colon()) return outer.fail_here(r.error().message);
    if (!is_tag) {
      // Other members are passed over here whatever their key. Their values are read later by
      // step_from, once the kind is known.
      if (!r.skip_value()) return outer.fail_here(r.error().message);
      continue;
    }
    // With two tags the kind would depend on which one was taken, so a repeat is refused even if
    // both name the same kind.
    if (seen) return outer.fail_here(json::detail::duplicate_field_message(kTagKey));
    seen = true;
    if (r.peek_nonspace() != '"') {
      // Called for its message alone: it sets the error in the inner reader, which the next line
      // hands to `outer`.
      r.invalid_type("a string");
      return outer.fail_here(r.error().message);
    }
    if (!r.read_string(tag)) return outer.fail_here(r.error().message);
  }
  if (!seen) return outer.fail_here(json::detail::missing_field_message(kTagKey));
  return true;
}

}  // namespace

template <>
struct json::Codec<Step> {
  static bool read(Reader& r, Step& out) {
    const int c = r.peek_nonspace();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '{') return r.invalid_type(kStepExpectation);
    // The tag may follow the fields, so the object is taken whole first, then read as its kind
    // (which skips the tag as a key it does not know).
    if (!r.enter()) return false;
    // Nothing has been consumed between enter() and leave(): find_tag needs a bump() to get past
    // the brace. The reader therefore still stands on '{' and read_raw takes the whole object.
    r.leave();
    std::string_view object_text;
    if (!r.read_raw(object_text)) return false;
    std::string tag;
    if (!find_tag(r, object_text, tag)) return false;
    const std::size_t index = tag_index(tag);
    if (index == kTags.size()) return r.fail_here(unknown_tag(tag));
    // The object's text is gone through a second time, now as its kind. For
    // {"path":"/a","step":"createDir"} find_tag skips `path` and finds the tag, tag_index gives 0,
    // and CreateDir is read from the same text.
    auto step = step_from(index, object_text, nullptr);
    if (!step) return r.fail_here(step.error().message);
    // Assigned only once everything has been read, so a failed read leaves `out` as it was.
    out = std::move(*step);
    return true;
  }

  // The same checks as read(), on a value already parsed: an object, a tag that is present, a
  // string and known. Failures go to `error`, and `out` changes only on success.
  static bool from_value(const Value& v, Step& out, std::string& error) {
    if (!v.is_object()) {
      error = invalid_type_message(describe_value(v), kStepExpectation);
      return false;
    }
    const Value* tag = v.find(kTagKey);
    if (tag == nullptr) {
      error = detail::missing_field_message(kTagKey);
      return false;
    }
    if (!tag->is_string()) {
      error = invalid_type_message(describe_value(*tag), "a string");
      return false;
    }
    const std::size_t index = tag_index(tag->as_string());
    if (index == kTags.size()) {
      error = unknown_tag(tag->as_string());
      return false;
    }
    auto step = step_from(index, {}, &v);
    if (!step) {
      error = step.error().message;
      return false;
    }
    out = std::move(*step);
    return true;
  }

  static void write(Writer& w, const Step& s) {
    w.begin_object();
    w.key(kTagKey);
    // The variant's index picks the tag, so kTags must follow the order of Step's alternatives. If
    // only one of them were reordered, steps would be stored under another kind's tag.
    w.string(kTags[s.index()]);
    std::visit([&](const auto& kind) { write_fields(w, kind); }, s);
    w.end_object();
  }

  static Value to_value(const Step& s) {
    Value::Object members;
    members.push_back(Member{std::string(kTagKey), Value::string(std::string(kTags[s.index()]))});
    std::visit([&](const auto& kind) { fields_to_value(members, kind); }, s);
    return Value::object(std::move(members));
  }

  // Even a step with no optional field set still has its tag to write.
  static bool is_empty(const Step&) { return false; }
};

template <>
struct json::Record<Kept> {
  static constexpr std::string_view name = "Kept";
  static constexpr auto fields = std::tuple{
      required("from", &Kept::from), required("to", &Kept::to), defaulted("done", &Kept::done)};
};

// `steps` is required even when the list is empty. `kept`, `refused` and `resolving` describe an
// undo, so a document without them still reads.
template <>
struct json::Record<JournalRecord> {
  static constexpr std::string_view name = "JournalRecord";
  static constexpr auto fields = std::tuple{required("id", &JournalRecord::id),
                                            required("title", &JournalRecord::title),
                                            required("steps", &JournalRecord::steps),
                                            defaulted("kept", &JournalRecord::kept),
                                            defaulted("refused", &JournalRecord::refused),
                                            defaulted("resolving", &JournalRecord::resolving)};
};

namespace kestrom::core {

namespace {

// File names on POSIX are plain bytes, while JSON text must be UTF-8. A name holding the byte 0xFF
// could not be stored and read back unchanged, so it is refused before anything is written.
bool path_ok(const std::filesystem::path& p) { return is_valid_utf8(p.native()); }

// Checks each path a step stores, link targets included, since one bad path is enough to spoil the
// document. A new kind with more than a `path` member needs its own branch: the last branch would
// compile and check `path` alone.
bool step_paths_ok(const Step& s) {
  return std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, step::Rename>) {
          return path_ok(k.from) && path_ok(k.to);
        } else if constexpr (std::is_same_v<K, step::MakeLink> ||
                             std::is_same_v<K, step::RemoveLink> ||
                             std::is_same_v<K, step::MakeOwnedLink>) {
          return path_ok(k.link) && path_ok(k.target);
        } else if constexpr (std::is_same_v<K, step::SplitAlias>) {
          return path_ok(k.dir) && path_ok(k.target);
        } else if constexpr (std::is_same_v<K, step::CodexPlugin>) {
          return path_ok(k.config);
        } else if constexpr (std::is_same_v<K, step::CodexEntry>) {
          return path_ok(k.config) && path_ok(k.home) && path_ok(k.skill);
        } else if constexpr (std::is_same_v<K, step::Db>) {
          return true;
        } else {
          return path_ok(k.path);
        }
      },
      s);
}

bool kept_paths_ok(const std::vector<Kept>& kept) {
  for (const auto& k : kept) {
    if (!path_ok(k.from) || !path_ok(k.to)) return false;
  }
  return true;
}

// A guess that only sizes the reservation; if it is too low, the string simply grows. With an id
// of 10 bytes, a title of 20, three steps without SQL and nothing kept, it gives 128 + 30 + 960 =
// 1118.
std::size_t estimated_size(const JournalRecord& record) {
  std::size_t size = 128 + record.id.size() + record.title.size();
  for (const auto& s : record.steps) {
    size += 320;  // keys, two digests and a path or two of ordinary length
    if (const auto* db = std::get_if<step::Db>(&s)) {
      for (const auto& sql : db->undo) size += sql.statement.size() + 32 * sql.params.size();
    }
  }
  return size + 160 * record.kept.size();
}

LibraryError invalid_path() { return LibraryError::internal(std::string(kInvalidUtf8PathMessage)); }

}  // namespace

// The number of params must match the statement's placeholders. That is not checked here: the
// mismatch shows only when journal_sql_run binds them, which for an undo statement is when the
// undo runs.
Sql journal_sql_new(std::string statement, std::vector<contracts::json::Value> params) {
  return Sql{std::move(statement), std::move(params)};
}

// The view points into the constant tag table, so it stays valid after the step is gone.
std::string_view step_tag(const Step& s) { return kTags[s.index()]; }

// Each path is checked before the first byte is written, so a refusal yields an error and no
// partial document. journal_db_step relies on this to drop its step again before a transaction
// begins.
Result<std::string, LibraryError> journal_record_to_json(const JournalRecord& record) {
  for (const auto& s : record.steps) {
    if (!step_paths_ok(s)) return unexpected(invalid_path());
  }
  if (!kept_paths_ok(record.kept)) return unexpected(invalid_path());
  if ((record.refused && !path_ok(*record.refused)) ||
      (record.resolving && !path_ok(*record.resolving))) {
    return unexpected(invalid_path());
  }
  // One allocation of about the final size instead of a series of growing copies: the document
  // is written again for every step, so this runs often on texts of tens of kilobytes.
  std::string out;
  out.reserve(estimated_size(record));
  json::Writer writer(out);
  json::Codec<JournalRecord>::write(writer, record);
  return out;
}

// One step with an unknown, missing or repeated tag fails the whole record. No journal comes back
// with some of its steps silently dropped.
Result<JournalRecord, contracts::json::ReadError> journal_record_from_json(std::string_view text) {
  return json::from_json<JournalRecord>(text);
}

// Makes the same path check as the record, because the kept paths go into JSON text here too.
Result<std::string, LibraryError> kept_list_to_pretty_json(const std::vector<Kept>& kept) {
  if (!kept_paths_ok(kept)) return unexpected(invalid_path());
  return json::to_json_indented(kept);
}

// Lists the paths the steps act on, in step order and with repeats: a file written twice appears
// twice. A rename from a to b followed by a link l to t gives a, b, l.
std::vector<std::filesystem::path> journal_paths(const JournalRecord& record) {
  std::vector<std::filesystem::path> paths;
  for (const auto& s : record.steps) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, step::Rename>) {
            paths.push_back(k.from);
            paths.push_back(k.to);
          } else if constexpr (std::is_same_v<K, step::MakeLink> ||
                               std::is_same_v<K, step::RemoveLink> ||
                               std::is_same_v<K, step::MakeOwnedLink>) {
            // The target is left out: making or removing a link does not change what it points to.
            // step_paths_ok differs here, since it covers whatever is stored.
            paths.push_back(k.link);
          } else if constexpr (std::is_same_v<K, step::SplitAlias>) {
            paths.push_back(k.dir);
          } else if constexpr (std::is_same_v<K, step::CodexPlugin> ||
                               std::is_same_v<K, step::CodexEntry>) {
            // Only the config file is listed. The `home` and `skill` of a CodexEntry are stored
            // and checked as paths but do not appear in this list.
            paths.push_back(k.config);
          } else if constexpr (std::is_same_v<K, step::Db>) {
          } else {
            paths.push_back(k.path);
          }
        },
        s);
  }
  return paths;
}

}  // namespace kestrom::core
