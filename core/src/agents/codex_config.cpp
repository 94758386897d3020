// Codex's config.toml: the skill entries of `skills.config` and the plugin settings, read and
// edited as text, every byte outside an edit kept.
#include "kestrom/core/agents/codex_config.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "agents/agents_internal.hpp"
#include "agents/texts.hpp"
#include "agents/toml_splice.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using detail::TomlSplice;

// The parsed shape is a member of CodexConfigDocument::Parsed, which has external linkage, so its
// types live in a named namespace rather than the anonymous one.
namespace codex_config_shape {

// One table of `skills.config` with its path, when that is a string (a view of the parsed
// string, which lives as long as the document), and what the editor needs to know of it.
struct EntryTable {
  const toml::table* table = nullptr;
  std::optional<std::string_view> path;
  std::optional<bool> enabled;
  // An `enabled` that is no boolean, or neither a path nor a `name` to key it by: the editor
  // cannot read the entry.
  bool malformed = false;
};

// What `skills.config` is in a document.
enum class ConfigShape { Missing, HeaderTables, Compact, Other };

struct SkillsConfig {
  ConfigShape shape = ConfigShape::Missing;
  const toml::node* skills = nullptr;
  const toml::array* array = nullptr;
  std::vector<EntryTable> entries;
};

// The two paths a matching entry may name, as keys: the skill's SKILL.md and the skill's folder.
struct SkillTargets {
  std::string file;
  std::string folder;
};

}  // namespace codex_config_shape

namespace {

using namespace codex_config_shape;

// Real files are a few KB; a larger one is read no further than this.
constexpr std::uint64_t kConfigReadLimit = 16u << 20;

SkillsConfig skills_config_of(const toml::table& doc) {
  SkillsConfig out;
  out.skills = doc.get(texts::kSkillsKey);
  const toml::table* skills = out.skills != nullptr ? out.skills->as_table() : nullptr;
  const toml::node* config = skills != nullptr ? skills->get(texts::kConfigKey) : nullptr;
  if (config == nullptr) return out;
  out.array = config->as_array();
  if (out.array == nullptr) {
    out.shape = ConfigShape::Other;
    return out;
  }
  out.shape = detail::toml_array_of_header_tables(*out.array) ? ConfigShape::HeaderTables
                                                              : ConfigShape::Compact;
  for (const toml::node& element : *out.array) {
    const toml::table* table = element.as_table();
    if (table == nullptr) continue;  // the compact form's other elements are skipped
    // Each fact is taken in this one pass: a listing asks about every entry for every skill.
    EntryTable entry{table, std::nullopt, std::nullopt, false};
    if (const auto* path = table->get_as<std::string>(texts::kPathKey)) {
      entry.path = std::string_view(path->get());
    }
    if (const toml::node* enabled = table->get(texts::kEnabledKey)) {
      if (const auto* value = enabled->as_boolean()) {
        entry.enabled = value->get();
      } else {
        entry.malformed = true;
      }
    }
    // Codex keys a plugin's skill by `name` ("plugin:skill"); such a table never names a folder
    // of ours and is left as it is, as the entry state and the editor leave it.
    if (!entry.path && table->get_as<std::string>(texts::kNameKey) == nullptr) {
      entry.malformed = true;
    }
    out.entries.push_back(entry);
  }
  return out;
}

}  // namespace

namespace codex_config_shape {

// A parsed document with its `skills.config` collected once: the config points into the document.
struct ConfigParse {
  toml::table doc;
  SkillsConfig skills;
};

}  // namespace codex_config_shape

// A parsed document, shared by every reader of the same text while a parse memo is open.
using ConfigDoc = std::shared_ptr<const codex_config_shape::ConfigParse>;

struct CodexParseMemo::Memory {
  std::vector<std::pair<std::string, ConfigDoc>> parsed;  // a listing meets one or two texts
};

namespace {
thread_local CodexParseMemo::Memory* active_codex_parses = nullptr;
}  // namespace

CodexParseMemo::CodexParseMemo() {
  if (active_codex_parses != nullptr) return;
  owned_ = std::make_unique<Memory>();
  active_codex_parses = owned_.get();
}

CodexParseMemo::~CodexParseMemo() {
  if (owned_ != nullptr) active_codex_parses = nullptr;
}

std::shared_ptr<void> CodexParseMemo::parses_taken() {
  auto taken = std::make_shared<Memory>();
  if (active_codex_parses != nullptr) taken->parsed.swap(active_codex_parses->parsed);
  return taken;
}

namespace {

// The parse of a text, from the scope's memory when a CodexParseMemo holds one.
Result<ConfigDoc, detail::TomlFault> config_parse_remembered(std::string_view text) {
  if (active_codex_parses != nullptr) {
    for (const auto& [parsed_text, doc] : active_codex_parses->parsed) {
      if (parsed_text == text) return doc;
    }
  }
  auto parsed = detail::toml_parse(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  auto made = std::make_shared<codex_config_shape::ConfigParse>();
  made->doc = std::move(*parsed);
  made->skills = skills_config_of(made->doc);
  ConfigDoc doc = std::move(made);
  if (active_codex_parses != nullptr) active_codex_parses->parsed.emplace_back(text, doc);
  return doc;
}

Result<ConfigDoc, LibraryError> config_parse(std::string_view text) {
  auto parsed = config_parse_remembered(text);
  if (!parsed) {
    const detail::TomlFault& fault = parsed.error();
    return unexpected(LibraryError::input(
        texts::codex_config_unparsed(fault.line, fault.column, fault.description)));
  }
  return std::move(*parsed);
}

// The "parse again" guard of every edit. Inside a CodexParseMemo the parse is kept: a switch
// reads the file it wrote once more, to tell the entry after it.
Result<std::string, LibraryError> edit_checked(std::string_view text,
                                               std::vector<TomlSplice> splices) {
  std::string edited = detail::toml_splices_apply(text, std::move(splices));
  if (auto reparsed = config_parse_remembered(edited); !reparsed) {
    return unexpected(
        LibraryError::internal(texts::codex_config_after_edit(reparsed.error().description)));
  }
  return edited;
}

// Key of a path for comparing paths component by component: its components as the path library
// splits them (a leading run of "/" is the root's, later runs part names), empty ones (a trailing
// slash) left out, each followed by a NUL. Two paths are the same exactly when their keys are
// equal. Made from the text: every entry and skill of a listing is keyed.
std::string path_match_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 8);
  std::size_t at = 0;
  if (path.starts_with('/') && path.find_first_not_of('/') == std::string_view::npos) {
    // Only slashes: the library keeps them whole as the one component.
    key.append(path);
    key.push_back('\0');
    return key;
  }
  if (path.starts_with('/')) {
    key.append("/", 1);
    key.push_back('\0');
  }
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) {
      key.append(path.substr(at, end - at));
      key.push_back('\0');
    }
    at = end + 1;
  }
  return key;
}

// Whether a path is written as resolutions are: absolute, and no name in it empty, "." or "..",
// or holding a NUL.
bool plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

// The parent of an absolute path without repeated or trailing "/", as parent_path gives it: the
// text before its last "/", or "/" for a name at the root.
std::string_view absolute_parent_text(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

SkillTargets skill_targets(const fs::path& skill) {
  const std::string& text = skill.native();
  // A listing's SKILL.md paths are resolutions, whose parent is taken from the text; any other
  // path is left to the path library.
  if (text.starts_with('/') && !text.ends_with('/') && text.find("//") == std::string::npos) {
    return {path_match_key(platform::path_resolved_or_given(text)),
            path_match_key(platform::path_resolved_or_given(absolute_parent_text(text)))};
  }
  const fs::path parent = skill.has_parent_path() ? skill.parent_path() : skill;
  return {path_match_key(platform::path_resolved_or_given(text)),
          path_match_key(platform::path_resolved_or_given(parent.native()))};
}

}  // namespace

std::string codex_entry_named_path(const fs::path& home, std::string_view entry_path) {
  if (!entry_path.starts_with("~/")) return std::string(entry_path);
  const std::string_view rest = entry_path.substr(2);
  if (rest.starts_with('/')) return std::string(rest);
  std::string out = home.native();
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(rest);
  return out;
}

namespace {

// The match key of the path an entry names.
std::string entry_match_key(const fs::path& home, std::string_view entry_path) {
  return path_match_key(platform::path_resolved_or_given(codex_entry_named_path(home, entry_path)));
}

bool entry_matches(const fs::path& home, std::string_view entry_path, const SkillTargets& skill) {
  const std::string target = entry_match_key(home, entry_path);
  return target == skill.file || target == skill.folder;
}

std::string_view boolean_text(bool value) { return value ? "true" : "false"; }

std::string enabled_line(bool value) {
  return fmt::format("{} = {}", texts::kEnabledKey, boolean_text(value));
}

// The text a new entry stores for the skill path: lossy UTF-8, without a verbatim prefix.
std::string entry_path_text(const fs::path& skill) {
  std::string text = contracts::utf8_lossy(skill.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

// Sets `key` of a table to `value_text`: the value is replaced in place when the key exists,
// else the key is added as the table's last one.
Result<TomlSplice, LibraryError> table_set(std::string_view text, const toml::table& table,
                                           std::string_view key, std::string_view value_text,
                                           const std::vector<std::string_view>& header_path) {
  if (const toml::node* existing = table.get(key)) {
    return TomlSplice{detail::toml_begin(text, *existing), detail::toml_end(text, *existing),
                      std::string(value_text)};
  }
  const std::string member = fmt::format("{} = {}", detail::toml_key(key), value_text);
  if (table.is_inline()) return detail::toml_inline_table_append(text, table, member);
  if (!detail::toml_table_has_header(text, table, header_path)) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexUnexpectedPluginEntry)));
  }
  return detail::toml_header_table_append_line(text, table, member);
}

// Every node of a subtree, its root included, in document order within each table.
template <typename Visit>
void nodes_visit(const toml::node& node, const Visit& visit) {
  visit(node);
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) nodes_visit(value, visit);
  } else if (const toml::array* array = node.as_array()) {
    for (const toml::node& element : *array) nodes_visit(element, visit);
  }
}

// Whether the node is a table opened by a `[...]` or `[[...]]` header (or made implicitly by
// one, which reports that header's place). Dotted-key tables begin at a key, never at a bracket.
bool opens_header(std::string_view text, const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr || table->is_inline()) return false;
  const std::size_t at = detail::toml_begin(text, node);
  return at < text.size() && text[at] == '[';
}

// Where every header of the document begins, ascending.
std::vector<std::size_t> header_offsets(std::string_view text, const toml::table& doc) {
  std::vector<std::size_t> out;
  for (const auto& [key, value] : doc) {
    nodes_visit(value, [&](const toml::node& node) {
      if (opens_header(text, node)) out.push_back(detail::toml_begin(text, node));
    });
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The text an entry of `skills.config` takes: from its header to the end of its last value,
// sub-tables of its own (`[skills.config.meta]`, `[[skills.config.hooks]]`) and dotted keys
// included. An entry ends where the next header outside it begins; TOML lets a sub-table's
// header stand after other tables, so an entry may take more than one stretch of text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<TextSpan> entry_spans(std::string_view text, const toml::table& entry,
                                  const std::vector<std::size_t>& headers) {
  std::vector<TextSpan> nodes;
  std::vector<std::size_t> own;
  nodes_visit(entry, [&](const toml::node& node) {
    nodes.push_back({detail::toml_begin(text, node), detail::toml_end(text, node)});
    if (opens_header(text, node)) own.push_back(nodes.back().begin);
  });
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  auto next_header = [&](std::size_t at) {
    const auto it = std::upper_bound(headers.begin(), headers.end(), at);
    return it == headers.end() ? text.size() : *it;
  };
  std::vector<TextSpan> spans;
  for (const std::size_t header : own) {
    const std::size_t block_end = next_header(header);
    std::size_t end = header;
    for (const TextSpan& node : nodes) {
      if (node.begin >= header && node.begin < block_end) end = std::max(end, node.end);
    }
    // A header right after the previous one of the same entry continues its stretch.
    if (!spans.empty() && next_header(spans.back().begin) == header) {
      spans.back().end = std::max(spans.back().end, end);
    } else {
      spans.push_back({header, end});
    }
  }
  return spans;
}

std::size_t entry_end(std::string_view text, const toml::table& entry,
                      const std::vector<std::size_t>& headers) {
  std::size_t end = detail::toml_end(text, entry);
  for (const TextSpan& span : entry_spans(text, entry, headers)) end = std::max(end, span.end);
  return end;
}

bool blank_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

// The splice that takes out the whole lines of [begin, end) with the one blank line before them,
// the exact inverse of `entry_block_insert`: an entry added and removed again leaves the file's
// bytes as they were, wherever it stood.
TomlSplice lines_remove(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t from = detail::toml_line_start(text, begin);
  const std::size_t to = detail::toml_line_end(text, end);
  if (from > 0) {
    const std::size_t previous = detail::toml_line_start(text, from - 1);
    if (blank_line(text.substr(previous, from - previous))) from = previous;
  }
  // Lines that end a file without a final line ending take the line ending before them, so
  // the line before ends the file as it did.
  if (to == text.size() && !text.ends_with('\n') && from > 0) {
    from -= from >= 2 && text.substr(from - 2, 2) == "\r\n" ? 2 : 1;
  }
  return {from, to, ""};
}

// The splice that puts `lines` after the line that holds `after` (at the start of the text when
// `after` is none), behind one blank line of their own; in a file without a final line ending
// the block ends without one as well.
TomlSplice entry_block_insert(std::string_view text, std::optional<std::size_t> after,
                              const std::vector<std::string>& lines) {
  const std::string_view eol = detail::toml_line_ending(text);
  if (!after) return {0, 0, detail::toml_lines(text, lines)};
  const std::size_t at = detail::toml_line_end(text, *after);
  if (at == text.size() && !text.ends_with('\n')) {
    std::string block = fmt::format("{}{}", eol, eol);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      block += i == 0 ? lines[i] : fmt::format("{}{}", eol, lines[i]);
    }
    return {at, at, std::move(block)};
  }
  return {at, at, fmt::format("{}{}", eol, detail::toml_lines(text, lines))};
}

// The last byte of the text that is not white space, when there is one.
std::optional<std::size_t> last_content(std::string_view text) {
  const std::size_t at = text.find_last_not_of(" \t\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Overlapping removals (two entries that end a file without a final line ending) become one.
std::vector<TomlSplice> removals_merged(std::vector<TomlSplice> removals) {
  std::sort(removals.begin(), removals.end(),
            [](const TomlSplice& a, const TomlSplice& b) { return a.begin < b.begin; });
  std::vector<TomlSplice> out;
  for (TomlSplice& removal : removals) {
    if (!out.empty() && removal.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, removal.end);
    } else {
      out.push_back(std::move(removal));
    }
  }
  return out;
}

// Removes a whole header table (a plugin's `[plugins.sel]`): its header through its last value.
TomlSplice header_table_remove(std::string_view text, const toml::table& table) {
  return lines_remove(text, detail::toml_begin(text, table),
                      detail::toml_table_last_value_end(text, table));
}

// The offset where the key of a member begins (toml++ reports keys with their positions).
std::size_t key_begin_of(std::string_view text, const toml::table& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k.str() == key) return detail::toml_offset(text, k.source().begin);
  }
  return 0;
}

// A `skills.config` written in a form the editor refuses to touch.
Result<void, LibraryError> compact_skills_refusal(const SkillsConfig& config) {
  const bool compact_skills = config.skills != nullptr && config.skills->is_table() &&
                              config.skills->as_table()->is_inline();
  if (config.shape == ConfigShape::Compact ||
      (compact_skills && config.shape != ConfigShape::Missing)) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexCompactSkills)));
  }
  return {};
}

// Why a new entry cannot be added. An existing `skills` must be a table of its own; its header,
// if it has one, stays as written and a new `skills` gets none.
Result<void, LibraryError> new_entry_refusal(const SkillsConfig& config) {
  if (config.skills != nullptr &&
      (!config.skills->is_table() || config.skills->as_table()->is_inline())) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexUnexpectedSkills)));
  }
  if (config.shape == ConfigShape::Other) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexUnexpectedSkillsConfig)));
  }
  if (const toml::table* skills = config.skills != nullptr ? config.skills->as_table() : nullptr;
      skills != nullptr) {
    const toml::node* existing = skills->get(texts::kConfigKey);
    if (existing != nullptr && !existing->is_array_of_tables()) {
      return unexpected(
          LibraryError::unsupported(std::string(texts::kCodexUnexpectedSkillsConfig)));
    }
  }
  return {};
}

// The splice that sets `enabled` of one entry of `skills.config`.
Result<TomlSplice, LibraryError> entry_enabled_set(std::string_view text, const toml::table& entry,
                                                   bool enabled) {
  return table_set(text, entry, texts::kEnabledKey, boolean_text(enabled),
                   {texts::kSkillsKey, texts::kConfigKey});
}

// Whether the config of a header-table `skills.config` has an entry the editor cannot read.
Result<void, LibraryError> malformed_entries_refusal(const SkillsConfig& config) {
  if (config.shape != ConfigShape::HeaderTables) return {};
  if (std::any_of(config.entries.begin(), config.entries.end(),
                  [](const EntryTable& entry) { return entry.malformed; })) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexEntriesMalformed)));
  }
  return {};
}

}  // namespace

std::optional<bool> codex_entry_setting(CodexEntryState state) {
  if (state == CodexEntryState::Absent) return std::nullopt;
  return state == CodexEntryState::On;
}

CodexEntryState codex_entry_state_of(std::optional<bool> setting) {
  if (!setting) return CodexEntryState::Absent;
  return *setting ? CodexEntryState::On : CodexEntryState::Off;
}

Result<std::string, LibraryError> path_to_text(const fs::path& path) {
  const std::string& native = path.native();
  if (!contracts::is_valid_utf8(native)) {
    return unexpected(
        LibraryError::unsupported(texts::non_unicode_path(contracts::utf8_lossy(native))));
  }
  return native;
}

Result<std::optional<std::string>, LibraryError> codex_config_text_read(const fs::path& config) {
  // People keep config.toml in a dotfiles repository and link it in: read it at its target.
  auto read = detail::file_read_capped(config, kConfigReadLimit);
  if (!read) {
    if (read.error().is_not_found()) return std::optional<std::string>{};
    return unexpected(LibraryError::internal(texts::codex_config_failure(read.error().message())));
  }
  if (!contracts::is_valid_utf8(*read)) {
    return unexpected(
        LibraryError::internal(texts::codex_config_failure(texts::kCodexConfigNotUtf8)));
  }
  return std::optional<std::string>{std::move(*read)};
}

Result<std::vector<CodexSkillEntry>, LibraryError> codex_skill_entries_collect(
    std::string_view text) {
  KESTROM_TRY_ASSIGN(const ConfigDoc held, config_parse(text));
  std::vector<CodexSkillEntry> out;
  for (const EntryTable& entry : held->skills.entries) {
    if (entry.path) out.push_back({std::string(*entry.path), entry.enabled});
  }
  return out;
}

Result<bool, LibraryError> codex_skill_entries_read(const fs::path& home, const fs::path& skill) {
  KESTROM_TRY_ASSIGN(const auto text, codex_config_text_read(home / texts::kCodexConfig));
  if (!text) return false;
  KESTROM_TRY_ASSIGN(const ConfigDoc held, config_parse(*text));
  const SkillsConfig& config = held->skills;
  KESTROM_TRY(malformed_entries_refusal(config));
  const SkillTargets targets = skill_targets(skill);
  return std::any_of(config.entries.begin(), config.entries.end(), [&](const EntryTable& e) {
    return e.path && e.enabled == false && entry_matches(home, *e.path, targets);
  });
}

Result<CodexEntryState, LibraryError> codex_skill_entry_state(std::string_view text,
                                                              const fs::path& home,
                                                              const fs::path& skill) {
  KESTROM_TRY_ASSIGN(const ConfigDoc held, config_parse(text));
  const SkillTargets targets = skill_targets(skill);
  for (const EntryTable& entry : held->skills.entries) {
    if (entry.path && entry_matches(home, *entry.path, targets)) {
      return entry.enabled.value_or(true) ? CodexEntryState::On : CodexEntryState::Off;
    }
  }
  return CodexEntryState::Absent;
}

Result<std::string, LibraryError> codex_config_apply_edit(std::string_view text,
                                                          const fs::path& home,
                                                          const fs::path& skill,
                                                          CodexEntryState wanted) {
  KESTROM_TRY_ASSIGN(const ConfigDoc held, config_parse(text));
  const toml::table& doc = held->doc;
  const SkillsConfig& config = held->skills;
  KESTROM_TRY(compact_skills_refusal(config));
  const std::vector<std::size_t> headers = header_offsets(text, doc);
  std::vector<TomlSplice> splices;
  if (config.shape == ConfigShape::HeaderTables) {
    const SkillTargets targets = skill_targets(skill);
    for (const EntryTable& entry : config.entries) {
      if (!entry.path || !entry_matches(home, *entry.path, targets)) continue;
      if (wanted == CodexEntryState::Absent) {
        for (const TextSpan& span : entry_spans(text, *entry.table, headers)) {
          splices.push_back(lines_remove(text, span.begin, span.end));
        }
        continue;
      }
      KESTROM_TRY_ASSIGN(TomlSplice splice,
                         entry_enabled_set(text, *entry.table, wanted == CodexEntryState::On));
      splices.push_back(std::move(splice));
    }
    if (wanted == CodexEntryState::Absent) {
      return edit_checked(text, removals_merged(std::move(splices)));
    }
    if (!splices.empty()) return edit_checked(text, std::move(splices));
  }
  if (wanted == CodexEntryState::Absent) return edit_checked(text, {});

  KESTROM_TRY(new_entry_refusal(config));
  const std::vector<std::string> lines = {
      fmt::format("[[{}.{}]]", texts::kSkillsKey, texts::kConfigKey),
      fmt::format("{} = {}", texts::kPathKey, detail::toml_basic_string(entry_path_text(skill))),
      enabled_line(wanted == CodexEntryState::On)};
  // After the array's last entry (all of it, sub-tables and dotted keys too), so the entries
  // stay together and no key of that entry moves into the new one; a new array after the
  // file's last line that holds anything.
  std::optional<std::size_t> after = last_content(text);
  if (config.shape == ConfigShape::HeaderTables) {
    after = entry_end(text, *config.array->back().as_table(), headers) - 1;
  }
  splices.push_back(entry_block_insert(text, after, lines));
  return edit_checked(text, std::move(splices));
}

Result<std::string, LibraryError> codex_config_text_after_switch(std::string_view text,
                                                                 const fs::path& home,
                                                                 const fs::path& skill,
                                                                 CodexEntryState to) {
  KESTROM_TRY_ASSIGN(const CodexEntryState state, codex_skill_entry_state(text, home, skill));
  // No entry: Codex loads the skill already, and there is nothing to take out.
  if (state == CodexEntryState::Absent && to != CodexEntryState::Off) return std::string(text);
  return codex_config_apply_edit(text, home, skill, to);
}

Result<std::optional<std::string>, LibraryError> codex_config_update(const fs::path& home,
                                                                     const fs::path& skill,
                                                                     CodexEntryState to) {
  KESTROM_TRY_ASSIGN(const auto read, codex_config_text_read(home / texts::kCodexConfig));
  const std::string old_text = read.value_or(std::string());
  KESTROM_TRY_ASSIGN(std::string new_text,
                     codex_config_text_after_switch(old_text, home, skill, to));
  if (new_text == old_text) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(new_text)};
}

Result<void, LibraryError> codex_config_switch_check(const fs::path& home, const fs::path& skill,
                                                     CodexEntryState to) {
  KESTROM_TRY(codex_config_update(home, skill, to));
  return {};
}

Result<std::optional<bool>, LibraryError> codex_plugin_state(std::string_view text,
                                                             std::string_view selector) {
  KESTROM_TRY_ASSIGN(const ConfigDoc held, config_parse(text));
  const toml::table& doc = held->doc;
  const toml::table* plugins = doc[texts::kPluginsKey].as_table();
  const toml::table* entry = plugins != nullptr ? (*plugins)[selector].as_table() : nullptr;
  const auto* enabled = entry != nullptr ? entry->get_as<bool>(texts::kEnabledKey) : nullptr;
  if (enabled == nullptr) return std::optional<bool>{};
  return std::optional<bool>{enabled->get()};
}

Result<std::string, LibraryError> codex_plugin_set(std::string_view text, std::string_view selector,
                                                   std::optional<bool> wanted) {
  KESTROM_TRY_ASSIGN(const ConfigDoc held, config_parse(text));
  const toml::table& doc = held->doc;
  const toml::node* plugins_node = doc.get(texts::kPluginsKey);
  const toml::table* plugins = plugins_node != nullptr ? plugins_node->as_table() : nullptr;
  const toml::node* entry_node = plugins != nullptr ? plugins->get(selector) : nullptr;
  const toml::table* entry = entry_node != nullptr ? entry_node->as_table() : nullptr;
  const std::string header = fmt::format("[{}.{}]", texts::kPluginsKey, detail::toml_key(selector));
  if (!wanted) {
    if (entry == nullptr || entry->get(texts::kEnabledKey) == nullptr)
      return edit_checked(text, {});
    const toml::node& enabled = *entry->get(texts::kEnabledKey);
    const bool only_enabled = entry->size() == 1;
    if (only_enabled && !plugins->is_inline() && !entry->is_inline()) {
      // `[plugins.sel]` holding only `enabled`: the whole table goes.
      if (detail::toml_table_has_header(text, *entry, {texts::kPluginsKey, selector})) {
        return edit_checked(text, {header_table_remove(text, *entry)});
      }
    }
    if (only_enabled && entry->is_inline()) {
      const std::size_t key = key_begin_of(text, *plugins, selector);
      if (plugins->is_inline()) {
        return edit_checked(
            text, {detail::toml_inline_member_remove(text, key, detail::toml_end(text, *entry))});
      }
      // `sel = { enabled = ... }` on its own line of `[plugins]`.
      return edit_checked(text,
                          {{detail::toml_line_start(text, key),
                            detail::toml_line_end(text, detail::toml_end(text, *entry)), ""}});
    }
    const std::size_t key = key_begin_of(text, *entry, texts::kEnabledKey);
    if (entry->is_inline()) {
      return edit_checked(
          text, {detail::toml_inline_member_remove(text, key, detail::toml_end(text, enabled))});
    }
    return edit_checked(text, {{detail::toml_line_start(text, key),
                                detail::toml_line_end(text, detail::toml_end(text, enabled)), ""}});
  }

  if (plugins_node != nullptr && plugins == nullptr) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexUnexpectedPlugins)));
  }
  if (entry_node != nullptr && entry == nullptr) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexUnexpectedPluginEntry)));
  }
  const std::string value = std::string(boolean_text(*wanted));
  if (entry != nullptr) {
    if (entry->get(texts::kEnabledKey) == nullptr && !entry->is_inline() &&
        !detail::toml_table_has_header(text, *entry, {texts::kPluginsKey, selector})) {
      // Made only implicitly (by a deeper header): give it its header now.
      return edit_checked(text, {detail::toml_append_block(text, {header, enabled_line(*wanted)})});
    }
    KESTROM_TRY_ASSIGN(TomlSplice splice, table_set(text, *entry, texts::kEnabledKey, value,
                                                    {texts::kPluginsKey, selector}));
    return edit_checked(text, {std::move(splice)});
  }
  if (plugins != nullptr && plugins->is_inline()) {
    const std::string member =
        fmt::format("{} = {{ {} }}", detail::toml_key(selector), enabled_line(*wanted));
    return edit_checked(text, {detail::toml_inline_table_append(text, *plugins, member)});
  }
  return edit_checked(text, {detail::toml_append_block(text, {header, enabled_line(*wanted)})});
}

Result<std::map<std::string, std::optional<bool>>, LibraryError> codex_plugins_collect(
    std::string_view text) {
  KESTROM_TRY_ASSIGN(const ConfigDoc held, config_parse(text));
  const toml::table& doc = held->doc;
  std::map<std::string, std::optional<bool>> out;
  const toml::table* plugins = doc[texts::kPluginsKey].as_table();
  if (plugins == nullptr) return out;
  for (const auto& [key, value] : *plugins) {
    const toml::table* entry = value.as_table();
    const auto* enabled = entry != nullptr ? entry->get_as<bool>(texts::kEnabledKey) : nullptr;
    out[std::string(key.str())] =
        enabled != nullptr ? std::optional<bool>(enabled->get()) : std::optional<bool>();
  }
  return out;
}

Result<AgentAvailability, LibraryError> codex_availability_probe(const fs::path& home,
                                                                 const fs::path& skill) {
  return CodexConfigDocument::read(home).probe(skill);
}

// config.toml as read once for many skills: the text, its parse, the refusals that depend on
// the document alone, and each entry's path resolved once and filed under its match key.
struct CodexConfigDocument::Parsed {
  std::string text;
  ConfigDoc doc;
  Result<void, LibraryError> entries_malformed;
  Result<void, LibraryError> compact;
  Result<void, LibraryError> new_entry;
  // The entries filed under one match key, and whether one of their paths resolved: the key is
  // then that of the resolution.
  struct NamedEntries {
    std::vector<std::size_t> entries;  // in document order
    bool resolved = false;
  };
  std::unordered_map<std::string, NamedEntries> entries_by_target;
  detail::TomlLineStarts lines;  // of `text`, which never changes once read

  // The skill entries of `doc`, collected with its parse.
  const codex_config_shape::SkillsConfig& config() const { return doc->skills; }

  // A skill's targets, with the entries filed under its SKILL.md's when those are found already.
  struct FoundTargets {
    SkillTargets targets;
    const NamedEntries* file_entries = nullptr;
  };

  // The targets of a skill. A skill path that is the resolution of an entry's path (as a
  // listing's SKILL.md paths are) resolves to itself, and so does its folder, the text before
  // its last "/": every folder on the way is one. The config is read in a scope where no folder
  // or link changes, so those targets are taken as they are; any other path is resolved.
  FoundTargets targets_of(const fs::path& skill) const {
    const std::string& text = skill.native();
    if (plain_absolute(text)) {
      // Plain paths are equal exactly when their keys are.
      std::string file = path_match_key(text);
      const auto found = entries_by_target.find(file);
      if (found != entries_by_target.end() && found->second.resolved) {
        return {{std::move(file), path_match_key(absolute_parent_text(text))}, &found->second};
      }
    }
    return {skill_targets(skill), nullptr};
  }

  // The entries naming the skill's SKILL.md or its folder, in document order.
  std::vector<std::size_t> matching(const FoundTargets& found_targets) const {
    const SkillTargets& targets = found_targets.targets;
    std::vector<std::size_t> out;
    const auto add = [&](const NamedEntries& named) {
      out.insert(out.end(), named.entries.begin(), named.entries.end());
    };
    if (found_targets.file_entries != nullptr) {
      add(*found_targets.file_entries);
    } else if (auto found = entries_by_target.find(targets.file);
               found != entries_by_target.end()) {
      add(found->second);
    }
    if (auto found = entries_by_target.find(targets.folder); found != entries_by_target.end()) {
      add(found->second);
    }
    if (out.size() > 1) {
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  }

  // The splices that switch the skill, the refusals of codex_config_apply_edit included; none
  // when switching on finds no entry (Codex loads the skill already).
  Result<std::vector<TomlSplice>, LibraryError> switch_splices(
      const std::vector<std::size_t>& entries, CodexEntryState to) const {
    std::vector<TomlSplice> out;
    if (to != CodexEntryState::Off && entries.empty()) return out;
    KESTROM_TRY(compact);
    // Taking entries out is a removal of their lines, which only the compact form refuses.
    if (to == CodexEntryState::Absent) return out;
    const detail::TomlLineStartsInUse offsets(lines);
    if (config().shape == ConfigShape::HeaderTables && !entries.empty()) {
      for (const std::size_t i : entries) {
        KESTROM_TRY_ASSIGN(TomlSplice splice, entry_enabled_set(text, *config().entries[i].table,
                                                                to == CodexEntryState::On));
        out.push_back(std::move(splice));
      }
      return out;
    }
    if (to == CodexEntryState::On) return out;
    KESTROM_TRY(new_entry);
    return out;
  }
};

CodexConfigDocument::CodexConfigDocument(const fs::path& home, std::optional<std::string> text) {
  auto parsed = std::make_unique<Parsed>();
  const bool present = text.has_value();
  if (present) parsed->text = std::move(*text);
  parsed->lines = detail::TomlLineStarts::of(parsed->text);
  auto doc = config_parse(parsed->text);
  if (!doc) {
    failure_ = doc.error();
    return;
  }
  parsed->doc = std::move(*doc);
  // A missing file has no entries to check; only the trial edit (of an empty text) is made.
  if (present) parsed->entries_malformed = malformed_entries_refusal(parsed->config());
  parsed->compact = compact_skills_refusal(parsed->config());
  parsed->new_entry = new_entry_refusal(parsed->config());
  parsed->entries_by_target.reserve(parsed->config().entries.size());
  for (std::size_t i = 0; i < parsed->config().entries.size(); ++i) {
    const EntryTable& entry = parsed->config().entries[i];
    if (!entry.path) continue;
    const std::string named_path = codex_entry_named_path(home, *entry.path);
    const auto resolved = platform::path_resolve(named_path);
    Parsed::NamedEntries& named =
        parsed->entries_by_target[path_match_key(resolved ? *resolved : named_path)];
    named.entries.push_back(i);
    named.resolved = named.resolved || resolved.has_value();
  }
  parsed_ = std::move(parsed);
}

CodexConfigDocument CodexConfigDocument::read(const fs::path& home) {
  auto read = codex_config_text_read(home / texts::kCodexConfig);
  if (!read) {
    CodexConfigDocument failed(home, std::optional<std::string>(std::string()));
    failed.failure_ = read.error();
    return failed;
  }
  return CodexConfigDocument(home, std::move(*read));
}

CodexConfigDocument::CodexConfigDocument(CodexConfigDocument&&) noexcept = default;
CodexConfigDocument::~CodexConfigDocument() = default;

Result<AgentAvailability, LibraryError> CodexConfigDocument::probe(const fs::path& skill) const {
  if (failure_) return unexpected(*failure_);
  const Parsed& parsed = *parsed_;
  KESTROM_TRY(parsed.entries_malformed);
  // With no entry naming a path, none can name this skill: its paths need no resolving.
  const std::vector<std::size_t> entries = parsed.entries_by_target.empty()
                                               ? std::vector<std::size_t>()
                                               : parsed.matching(parsed.targets_of(skill));
  bool off = false;
  // Switching off entries of a header-table array that each hold a boolean `enabled` replaces
  // those values, which cannot be refused.
  bool off_certain = parsed.compact && parsed.config().shape == ConfigShape::HeaderTables;
  for (const std::size_t i : entries) {
    const EntryTable& entry = parsed.config().entries[i];
    off = off || entry.enabled == false;
    off_certain = off_certain && entry.enabled.has_value();
  }
  // A trial of switching off: a file the switch would refuse is reported now, not at the
  // switch. The trial decides what the edit would splice, as the switch does; the parse of the
  // edited text that guards every real edit stays with the switch, since parsing the whole file
  // again for every skill would make a listing grow with the square of the entries.
  if (entries.empty() || !off_certain) {
    KESTROM_TRY(parsed.switch_splices(entries, CodexEntryState::Off));
  }
  return AgentAvailability{off ? "off" : "on", std::string(texts::kCodexProbeDetail), true};
}

Result<void, LibraryError> CodexConfigDocument::switch_check(const fs::path& skill,
                                                             CodexEntryState to) const {
  if (failure_) return unexpected(*failure_);
  KESTROM_TRY(parsed_->switch_splices(parsed_->matching(parsed_->targets_of(skill)), to));
  return {};
}

Result<CodexConfigEdit, LibraryError> codex_config_apply_switches(
    std::string_view text, const fs::path& home, std::span<const CodexSkillSwitch> switches) {
  const CodexConfigDocument document(home, std::string(text));
  if (document.failure_) return unexpected(*document.failure_);
  const CodexConfigDocument::Parsed& parsed = *document.parsed_;
  CodexConfigEdit out;
  std::vector<std::vector<std::size_t>> entries;
  std::set<std::string> keys;
  std::vector<std::size_t> claimed;
  bool independent = true;
  for (const CodexSkillSwitch& one : switches) {
    const CodexConfigDocument::Parsed::FoundTargets found = parsed.targets_of(one.skill);
    const SkillTargets& targets = found.targets;
    entries.push_back(parsed.matching(found));
    claimed.insert(claimed.end(), entries.back().begin(), entries.back().end());
    // Two skills that could name one entry (or the entry the other adds) depend on the order
    // of their edits.
    for (const std::string* target : {&targets.file, &targets.folder}) {
      independent = keys.insert(*target).second && independent;
    }
    // A new entry names the skill by its path text; one that reads back as another path would
    // not be found by the next edit.
    if (entry_path_text(one.skill) != one.skill.native()) independent = false;
    // Taking entries out is an undo's edit, made the way a single one makes it.
    if (one.to == CodexEntryState::Absent) independent = false;
  }
  std::sort(claimed.begin(), claimed.end());
  independent = independent && std::adjacent_find(claimed.begin(), claimed.end()) == claimed.end();
  if (!independent) {
    // The rare case: each edit on the text the one before left, as separate switches make them.
    std::string current(text);
    for (const CodexSkillSwitch& one : switches) {
      KESTROM_TRY_ASSIGN(const CodexEntryState before,
                         codex_skill_entry_state(current, home, one.skill));
      if (before == CodexEntryState::Absent && one.to != CodexEntryState::Off) continue;
      KESTROM_TRY_ASSIGN(std::string next,
                         codex_config_apply_edit(current, home, one.skill, one.to));
      if (next == current) continue;
      KESTROM_TRY_ASSIGN(const CodexEntryState after,
                         codex_skill_entry_state(next, home, one.skill));
      out.changes.push_back(CodexSkillChange{one.skill, before, after});
      current = std::move(next);
    }
    out.text = std::move(current);
    return out;
  }

  // Every edit from the one parse. New entries go where each would go after the one before:
  // one block after the array's last entry (or the file's last line holding anything).
  std::vector<TomlSplice> splices;
  std::vector<std::vector<std::string>> added;
  std::vector<std::size_t> changed;
  for (std::size_t k = 0; k < switches.size(); ++k) {
    KESTROM_TRY_ASSIGN(std::vector<TomlSplice> own,
                       parsed.switch_splices(entries[k], switches[k].to));
    if (entries[k].empty()) {
      if (switches[k].to == CodexEntryState::On) continue;
      added.push_back({fmt::format("[[{}.{}]]", texts::kSkillsKey, texts::kConfigKey),
                       fmt::format("{} = {}", texts::kPathKey,
                                   detail::toml_basic_string(entry_path_text(switches[k].skill))),
                       enabled_line(false)});
      changed.push_back(k);
      continue;
    }
    bool differs = false;
    for (TomlSplice& splice : own) {
      differs =
          differs || splice.replacement != text.substr(splice.begin, splice.end - splice.begin);
      splices.push_back(std::move(splice));
    }
    if (differs) changed.push_back(k);
  }
  if (!added.empty()) {
    const std::vector<std::size_t> headers = header_offsets(text, parsed.doc->doc);
    std::optional<std::size_t> after = last_content(text);
    if (parsed.config().shape == ConfigShape::HeaderTables) {
      after = entry_end(text, *parsed.config().array->back().as_table(), headers) - 1;
    }
    // The first block goes where entry_block_insert puts it; each later one right after the
    // one before, which is where the next single edit would find the array's last entry.
    TomlSplice block = entry_block_insert(text, after, added.front());
    const std::string_view eol = detail::toml_line_ending(text);
    const bool unterminated = !after ? false : block.begin == text.size() && !text.ends_with('\n');
    for (std::size_t i = 1; i < added.size(); ++i) {
      if (unterminated) {
        block.replacement += fmt::format("{}{}", eol, eol);
        for (std::size_t j = 0; j < added[i].size(); ++j) {
          block.replacement += j == 0 ? added[i][j] : fmt::format("{}{}", eol, added[i][j]);
        }
      } else {
        block.replacement += fmt::format("{}{}", eol, detail::toml_lines(text, added[i]));
      }
    }
    splices.push_back(std::move(block));
  }
  std::sort(changed.begin(), changed.end());
  KESTROM_TRY_ASSIGN(out.text, edit_checked(text, std::move(splices)));
  for (const std::size_t k : changed) {
    const std::vector<std::size_t>& own = entries[k];
    const CodexEntryState before =
        own.empty()
            ? CodexEntryState::Absent
            : codex_entry_state_of(parsed.config().entries[own.front()].enabled.value_or(true));
    out.changes.push_back(CodexSkillChange{switches[k].skill, before, switches[k].to});
  }
  return out;
}

namespace {

class SpliceCodexEditor final : public CodexConfigEditor {
 public:
  Result<std::optional<bool>, LibraryError> plugin_state_read(
      std::string_view text, std::string_view plugin) const override {
    return codex_plugin_state(text, plugin);
  }
  Result<std::string, LibraryError> plugin_state_write(std::string_view text,
                                                       std::string_view plugin,
                                                       std::optional<bool> setting) const override {
    return codex_plugin_set(text, plugin, setting);
  }
  Result<std::optional<bool>, LibraryError> skill_entry_state_read(
      std::string_view text, const fs::path& home, const fs::path& skill) const override {
    return codex_skill_entry_state(text, home, skill).transform(codex_entry_setting);
  }
  Result<std::string, LibraryError> config_apply_edit(std::string_view text, const fs::path& home,
                                                      const fs::path& skill,
                                                      std::optional<bool> setting) const override {
    return codex_config_apply_edit(text, home, skill, codex_entry_state_of(setting));
  }
};

}  // namespace

const CodexConfigEditor& codex_config_builtin_editor() {
  static const SpliceCodexEditor editor;
  return editor;
}

}  // namespace kestrom::core
