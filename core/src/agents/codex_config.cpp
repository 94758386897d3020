#include "agents/codex_config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agents/agent_files.hpp"
#include "agents/editor_texts.hpp"
#include "agents/toml_splice.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agent_editor_texts;
namespace fs = std::filesystem;
using detail::TomlSplice;

namespace {

// Real files are a few KB; a larger one is read no further than this.
constexpr std::uint64_t kConfigReadLimit = 16u << 20;

// One table of `skills.config` with its path, when that is a string.
struct EntryTable {
  const toml::table* table = nullptr;
  std::optional<std::string> path;
  std::optional<bool> enabled;
};

// What `skills.config` is in a document.
enum class ConfigShape { Missing, HeaderTables, Compact, Other };

struct SkillsConfig {
  ConfigShape shape = ConfigShape::Missing;
  const toml::node* skills = nullptr;
  const toml::array* array = nullptr;
  std::vector<EntryTable> entries;
};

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
    EntryTable entry{table, std::nullopt, std::nullopt};
    if (const auto* path = table->get_as<std::string>(texts::kPathKey)) entry.path = path->get();
    if (const auto* enabled = table->get_as<bool>(texts::kEnabledKey)) {
      entry.enabled = enabled->get();
    }
    out.entries.push_back(entry);
  }
  return out;
}

Result<toml::table, LibraryError> config_parse(std::string_view text) {
  return detail::toml_parse(text).transform_error(
      [](const std::string& e) { return LibraryError::input(texts::codex_config_failure(e)); });
}

// The "parse again" guard of every edit.
Result<std::string, LibraryError> edit_checked(std::string_view text,
                                               std::vector<TomlSplice> splices) {
  std::string edited = detail::toml_splices_apply(text, std::move(splices));
  if (auto reparsed = detail::toml_parse(edited); !reparsed) {
    return unexpected(LibraryError::internal(texts::codex_config_after_edit(reparsed.error())));
  }
  return edited;
}

// Paths compared component by component; empty components (a trailing slash) do not count.
bool paths_same(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  while (true) {
    while (ai != a.end() && ai->empty()) ++ai;
    while (bi != b.end() && bi->empty()) ++bi;
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
    ++ai;
    ++bi;
  }
}

fs::path resolved_or_as_given(const fs::path& path) {
  auto resolved = platform::path_resolve(path.native());
  return resolved ? fs::path(*resolved) : path;
}

// The two paths a matching entry may name: the skill's SKILL.md and the skill's folder.
struct SkillTargets {
  fs::path file;
  fs::path folder;
};

SkillTargets skill_targets(const fs::path& skill) {
  const fs::path parent = skill.has_parent_path() ? skill.parent_path() : skill;
  return {resolved_or_as_given(skill), resolved_or_as_given(parent)};
}

bool entry_matches(const fs::path& home, std::string_view entry_path, const SkillTargets& skill) {
  // Only "~/" expands; "~\" is a path like any other.
  const fs::path named =
      entry_path.starts_with("~/") ? home / fs::path(entry_path.substr(2)) : fs::path(entry_path);
  const fs::path target = resolved_or_as_given(named);
  return paths_same(target, skill.file) || paths_same(target, skill.folder);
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

// Removes a whole `[[skills.config]]` table: its header line through its last key's line.
TomlSplice header_table_remove(std::string_view text, const toml::table& table) {
  std::size_t begin = detail::toml_line_start(text, detail::toml_begin(text, table));
  const std::size_t end =
      detail::toml_line_end(text, detail::toml_table_last_value_end(text, table));
  // A table that ends the file takes the blank line before it along, the one an added entry
  // brings: undoing an addition gives the file back as it was.
  if (end == text.size() && begin > 0) {
    const std::size_t blank = detail::toml_line_start(text, begin - 1);
    const std::string_view line = text.substr(blank, begin - blank);
    if (line == "\n" || line == "\r\n") begin = blank;
  }
  return {begin, end, ""};
}

// The offset where the key of a member begins (toml++ reports keys with their positions).
std::size_t key_begin_of(std::string_view text, const toml::table& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k.str() == key) return detail::toml_offset(text, k.source().begin);
  }
  return 0;
}

}  // namespace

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
  KESTROM_TRY_ASSIGN(const toml::table doc, config_parse(text));
  std::vector<CodexSkillEntry> out;
  for (const EntryTable& entry : skills_config_of(doc).entries) {
    if (entry.path) out.push_back({*entry.path, entry.enabled});
  }
  return out;
}

Result<bool, LibraryError> codex_skill_entries_read(const fs::path& home, const fs::path& skill) {
  KESTROM_TRY_ASSIGN(const auto text, codex_config_text_read(home / texts::kCodexConfigFile));
  if (!text) return false;
  KESTROM_TRY_ASSIGN(const toml::table doc, config_parse(*text));
  const SkillsConfig config = skills_config_of(doc);
  if (config.shape == ConfigShape::HeaderTables) {
    for (const EntryTable& entry : config.entries) {
      const toml::node* enabled = entry.table->get(texts::kEnabledKey);
      if (!entry.path || (enabled != nullptr && !enabled->is_boolean())) {
        return unexpected(LibraryError::unsupported(std::string(texts::kCodexEntriesMalformed)));
      }
    }
  }
  const SkillTargets targets = skill_targets(skill);
  return std::any_of(config.entries.begin(), config.entries.end(), [&](const EntryTable& e) {
    return e.path && e.enabled == false && entry_matches(home, *e.path, targets);
  });
}

Result<CodexEntryState, LibraryError> codex_skill_entry_state(std::string_view text,
                                                              const fs::path& home,
                                                              const fs::path& skill) {
  KESTROM_TRY_ASSIGN(const toml::table doc, config_parse(text));
  const SkillTargets targets = skill_targets(skill);
  for (const EntryTable& entry : skills_config_of(doc).entries) {
    if (entry.path && entry_matches(home, *entry.path, targets)) {
      return CodexEntryState{entry.enabled.value_or(true)};
    }
  }
  return CodexEntryState{};
}

Result<std::string, LibraryError> codex_config_apply_edit(std::string_view text,
                                                          const fs::path& home,
                                                          const fs::path& skill,
                                                          CodexWanted wanted) {
  KESTROM_TRY_ASSIGN(const toml::table doc, config_parse(text));
  const SkillsConfig config = skills_config_of(doc);
  const bool compact_skills = config.skills != nullptr && config.skills->is_table() &&
                              config.skills->as_table()->is_inline();
  if (config.shape == ConfigShape::Compact ||
      (compact_skills && config.shape != ConfigShape::Missing)) {
    return unexpected(LibraryError::unsupported(std::string(texts::kCodexCompactSkills)));
  }
  std::vector<TomlSplice> splices;
  if (config.shape == ConfigShape::HeaderTables) {
    const SkillTargets targets = skill_targets(skill);
    for (const EntryTable& entry : config.entries) {
      if (!entry.path || !entry_matches(home, *entry.path, targets)) continue;
      if (!wanted) {
        splices.push_back(header_table_remove(text, *entry.table));
        continue;
      }
      KESTROM_TRY_ASSIGN(TomlSplice splice,
                         table_set(text, *entry.table, texts::kEnabledKey, boolean_text(*wanted),
                                   {texts::kSkillsKey, texts::kConfigKey}));
      splices.push_back(std::move(splice));
    }
    if (!splices.empty() || !wanted) return edit_checked(text, std::move(splices));
  }
  if (!wanted) return edit_checked(text, {});

  // A new entry. An existing `skills` must be a table of its own; its header, if it has one,
  // stays as written and a new `skills` gets none.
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
  const std::vector<std::string> lines = {
      fmt::format("[[{}.{}]]", texts::kSkillsKey, texts::kConfigKey),
      fmt::format("{} = {}", texts::kPathKey, detail::toml_basic_string(entry_path_text(skill))),
      enabled_line(*wanted)};
  if (config.shape == ConfigShape::HeaderTables) {
    // After the array's last entry, so the entries stay together.
    const toml::table& last = *config.array->back().as_table();
    const std::size_t at =
        detail::toml_line_end(text, detail::toml_table_last_value_end(text, last));
    const std::string_view eol = detail::toml_line_ending(text);
    std::string block = at == text.size() && !text.ends_with('\n') ? std::string(eol) : "";
    block += fmt::format("{}{}", eol, detail::toml_lines(text, lines));
    splices.push_back({at, at, std::move(block)});
  } else {
    splices.push_back(detail::toml_append_block(text, lines));
  }
  return edit_checked(text, std::move(splices));
}

Result<std::optional<std::string>, LibraryError> codex_config_update(const fs::path& home,
                                                                     const fs::path& skill,
                                                                     CodexSwitch to) {
  KESTROM_TRY_ASSIGN(const auto read, codex_config_text_read(home / texts::kCodexConfigFile));
  const std::string old_text = read.value_or(std::string());
  std::string new_text = old_text;
  if (to == CodexSwitch::On) {
    KESTROM_TRY_ASSIGN(const CodexEntryState state, codex_skill_entry_state(old_text, home, skill));
    // No entry: Codex loads the skill already.
    if (state) {
      KESTROM_TRY_ASSIGN(new_text, codex_config_apply_edit(old_text, home, skill, true));
    }
  } else {
    KESTROM_TRY_ASSIGN(new_text, codex_config_apply_edit(old_text, home, skill, false));
  }
  if (new_text == old_text) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(new_text)};
}

Result<std::optional<bool>, LibraryError> codex_plugin_state(std::string_view text,
                                                             std::string_view selector) {
  KESTROM_TRY_ASSIGN(const toml::table doc, config_parse(text));
  const toml::table* plugins = doc[texts::kPluginsKey].as_table();
  const toml::table* entry = plugins != nullptr ? (*plugins)[selector].as_table() : nullptr;
  const auto* enabled = entry != nullptr ? entry->get_as<bool>(texts::kEnabledKey) : nullptr;
  if (enabled == nullptr) return std::optional<bool>{};
  return std::optional<bool>{enabled->get()};
}

Result<std::string, LibraryError> codex_plugin_set(std::string_view text, std::string_view selector,
                                                   std::optional<bool> wanted) {
  KESTROM_TRY_ASSIGN(const toml::table doc, config_parse(text));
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
  KESTROM_TRY_ASSIGN(const toml::table doc, config_parse(text));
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
  KESTROM_TRY_ASSIGN(const bool off, codex_skill_entries_read(home, skill));
  // A trial of switching off: a file the switch would refuse is reported now, not at the switch.
  KESTROM_TRY(codex_config_update(home, skill, CodexSwitch::Off));
  return AgentAvailability{off ? "off" : "on", std::string(texts::kCodexProbeDetail), true};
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
    return codex_skill_entry_state(text, home, skill);
  }
  Result<std::string, LibraryError> config_apply_edit(std::string_view text, const fs::path& home,
                                                      const fs::path& skill,
                                                      std::optional<bool> setting) const override {
    return codex_config_apply_edit(text, home, skill, setting);
  }
};

}  // namespace

void codex_config_editor_install() {
  static const SpliceCodexEditor editor;
  set_codex_config_editor(&editor);
}

}  // namespace kestrom::core
