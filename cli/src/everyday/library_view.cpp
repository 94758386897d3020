/*
 * Turns the host's JSON replies about skills and agents into the matches, filters and words that
 * the library commands work with. The readers at the base answer a missing or mistyped member with
 * a shared null or empty array, so lookups can be chained without checks and a thin reply gives
 * plainer text, not a failure. Skill lookups hand out pointers into the caller's array, which must
 * outlive them. The maps of status words and group names are built once from the host's snapshot
 * and follows, then passed to the functions that label each row. Texts are made terminal safe
 * where they enter a line or, for group names, when the map is built.
 */
#include "everyday/library_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "everyday/texts.hpp"
#include "front/envelope_slots.hpp"
#include "host/host_client.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace texts = everyday_texts;
using contracts::json::Value;

// A static that lives to the end of the program, so json_member can return a reference even when
// there is no member to refer to.
const Value& null_value() {
  static const Value null;
  return null;
}

// Plays the same part for member_elements: the reference stays valid, so a caller may loop over it
// or keep it.
const Value::Array& empty_elements() {
  static const Value::Array empty;
  return empty;
}

// The agents whose skills folder every catalog names, configured or not.
bool view_agent_always_applies(std::string_view id) {
  return id == "claude" || id == "codex" || id == "pi" || id == "antigravity";
}

// Path components, "/" and "\" both separating, empty ones dropped.
std::vector<std::string_view> view_path_components(std::string_view path) {
  // The parts are views into path and hold only as long as its text does. "/home/a//skills/" gives
  // "home", "a", "skills".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character, so the end of the text closes the last component as a
  // separator would.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The last component of a folder, none for a root or a path ending in "..".
std::optional<std::string_view> view_last_component(std::string_view path) {
  const auto components = view_path_components(path);
  if (components.empty() || components.back() == "..") return std::nullopt;
  return components.back();
}

// A skill answers to its name, its install name or the last part of its folder, with ASCII case
// ignored. The whole word must match; part of a name is not enough.
bool view_name_matches(const Value& item, std::string_view text) {
  for (const std::string_view key : {"name", "installName"}) {
    if (auto name = member_text(item, key); name && ascii_case_equal(*name, text)) return true;
  }
  if (auto folder = member_text(item, "folder")) {
    if (auto last = view_last_component(*folder); last && ascii_case_equal(*last, text)) {
      return true;
    }
  }
  return false;
}

// The "state" of one agent in a skill's "agentAvailability", a view into it: no copy, as the
// table asks it of every agent of every row.
std::optional<std::string_view> availability_state_of(const Value& availability,
                                                      std::string_view agent) {
  const Value& state = json_member(json_member(availability, agent), "state");
  if (!state.is_string()) return std::nullopt;
  return state.as_string();
}

// The table's word for an agent's state as availability_state_of gives it.
std::string_view agent_state_word(std::optional<std::string_view> state) {
  // A missing state and a word not in this list both read as unknown, so a state added by the host
  // later still gets a cell in the table.
  if (!state) return texts::kStateUnknown;
  if (*state == "on") return texts::kStateOn;
  if (*state == "off") return texts::kStateOff;
  if (*state == "not_configured") return texts::kStateNotManaged;
  return texts::kStateUnknown;
}

// The length of the Unicode white space character at the start of the text, or 0.
std::size_t view_leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  // The ASCII blanks: space, and tab through carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  // The result is a length in bytes, not characters: with UTF-8 literals U+00A0 takes two and
  // U+2003 three, and the callers cut exactly that many.
  for (const auto space : kWide) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Tries the last one, two and three bytes, three being the longest form in the list above. The
// space found must fill the whole tail: for a text ending in U+00A0 (bytes C2 A0) the lone A0 is
// no space, while the two bytes together are.
std::size_t view_trailing_space(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const auto tail = text.substr(text.size() - length);
    if (view_leading_space(tail) == length) return length;
  }
  return 0;
}

}  // namespace

// Each pass removes one character, so mixed runs of ASCII and wide spaces go too, and a text of
// nothing but spaces ends up empty. The result is a view into the argument.
std::string_view unicode_space_trimmed(std::string_view text) {
  while (const std::size_t n = view_leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = view_trailing_space(text)) text.remove_suffix(n);
  return text;
}

// The form in which a typed agent is compared with catalog ids. Only A to Z are lowered; all other
// bytes, those of accented letters included, stay as they are.
std::string agent_word_key(std::string_view agent) {
  std::string key(unicode_space_trimmed(agent));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Gives a reference into value, or the shared null when value is no object or lacks the key.
// Callers therefore cannot tell an absent member from one that is null. The value must outlive the
// reference, so do not pass a temporary and keep the result.
const Value& json_member(const Value& value, std::string_view key) {
  if (!value.is_object()) return null_value();
  const Value* member = value.find(key);
  return member == nullptr ? null_value() : *member;
}

// Copies the text out, so the result may outlive the JSON value. A number or boolean is not
// converted; it counts as no text.
std::optional<std::string> json_text(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string(value.as_string());
}

std::optional<std::string> member_text(const Value& value, std::string_view key) {
  return json_text(json_member(value, key));
}

// The reference points into value, or to the shared empty array when the member is missing or no
// array. Looping over an absent list thus simply does nothing.
const Value::Array& member_elements(const Value& value, std::string_view key) {
  const Value& member = json_member(value, key);
  return member.is_array() ? member.as_array() : empty_elements();
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool member_is_true(const Value& value, std::string_view key) {
  const Value& member = json_member(value, key);
  return member.is_bool() && member.as_bool();
}

// Gives 0 for a missing member, for one that is no number, and for a number as_u64 cannot deliver,
// so a caller cannot tell "none" from "not told".
std::uint64_t member_count(const Value& value, std::string_view key) {
  const Value& member = json_member(value, key);
  if (!member.is_number()) return 0;
  return member.as_u64().value_or(0);
}

// Compares byte by byte, so unequal lengths settle it at once. Letters outside ASCII must agree
// exactly.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Counts the bytes that do not continue a UTF-8 character (those not of the form 10xxxxxx), which
// gives code points: "né" is three bytes and counts 2.
std::size_t text_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Pads by text_width rather than by bytes, so accented names line up: "né" padded to 5 gets 3
// blanks. A text already wider is returned whole, never cut.
std::string padded_to(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = text_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

// Zero takes the "s" as well: "0 skills".
std::string_view plural_s(std::uint64_t count) { return count == 1 ? "" : "s"; }

// Reads the reply's agent catalog in the order sent. An element needs an id and a name to be kept;
// the other members fall back to empty text or false.
std::vector<AgentCatalogEntry> agent_catalog(const Value& reply) {
  std::vector<AgentCatalogEntry> catalog;
  for (const Value& element : member_elements(reply, "agentCatalog")) {
    auto id = member_text(element, "id");
    auto name = member_text(element, "name");
    if (!id || !name) continue;
    catalog.push_back(AgentCatalogEntry{
        std::move(*id), std::move(*name), member_text(element, "skillsDir").value_or(""),
        member_is_true(element, "configured"), member_text(element, "reloadHint").value_or(""),
        member_is_true(element, "supportsGroupToggle")});
  }
  // An empty result means that the reply had no catalog or no usable element. The built-in table
  // then takes over, so agent words can still be resolved.
  if (!catalog.empty()) return catalog;
  // The agents area's own table, none of them configured as far as this reply tells.
  for (const core::AgentDescriptor* agent : core::agent_table()) {
    catalog.push_back(
        AgentCatalogEntry{std::string(agent->id()), std::string(agent->display_name()),
                          std::string(agent->skills_dir()), false,
                          std::string(agent->reload_hint()), agent->supports_group_toggle()});
  }
  return catalog;
}

// An exact id wins alone, before any name is tried, so an id always picks one skill even if
// another skill bears that word as its name. Otherwise every skill with a matching name is
// returned, in listing order. The pointers lead into skills.
std::vector<const Value*> library_skill_matches(const Value::Array& skills, std::string_view text) {
  const Value wanted = Value::string(std::string(text));
  for (const Value& item : skills) {
    if (json_member(item, "id") == wanted) return {&item};
  }
  std::vector<const Value*> matches;
  for (const Value& item : skills) {
    if (view_name_matches(item, text)) matches.push_back(&item);
  }
  return matches;
}

core::LibraryError library_skill_not_found(std::string_view text) {
  return core::LibraryError::input(
      fmt::format(fmt::runtime(texts::kNoSkillNamed), fmt::arg("text", text)));
}

core::LibraryError library_skill_ambiguous(const std::vector<const Value*>& matches,
                                           std::string_view text) {
  // One line per candidate: every value is made safe where it is put in, so the message's own
  // line breaks are the only ones it holds.
  std::string message =
      fmt::format(fmt::runtime(texts::kSkillsAreNamed), fmt::arg("count", matches.size()),
                  fmt::arg("text", terminal_safe_text(text)));
  // Every match gets a line, with "?" for a missing id or folder, so the lines agree with the
  // count in the heading.
  for (const Value* item : matches) {
    message += '\n';
    message += fmt::format(
        fmt::runtime(texts::kCandidateLine),
        fmt::arg("id", terminal_safe_text(member_text(*item, "id").value_or("?"))),
        fmt::arg("folder", terminal_safe_text(member_text(*item, "folder").value_or("?"))));
  }
  return core::LibraryError::input_of_lines(std::move(message));
}

// Succeeds only with exactly one match, so no command acts on a guess. The ambiguity error shows
// each candidate's id, and typing that id settles the choice through the id rule of
// library_skill_matches.
Result<const Value*, core::LibraryError> find_library_skill(const Value::Array& skills,
                                                            std::string_view text) {
  auto matches = library_skill_matches(skills, text);
  if (matches.empty()) return unexpected(library_skill_not_found(text));
  if (matches.size() > 1) return unexpected(library_skill_ambiguous(matches, text));
  return matches.front();
}

bool is_shared_skills_path(const Value& path) {
  if (!path.is_string()) return false;
  const auto components = view_path_components(path.as_string());
  // Starts at 1 because each step looks back at the component before. The two must be neighbours,
  // anywhere in the path: "/home/a/.agents/skills/x" is shared, "/home/a/.agents/x/skills" is not.
  // Case counts.
  for (std::size_t i = 1; i < components.size(); ++i) {
    if (components[i] == "skills" &&
        (components[i - 1] == ".kestrom" || components[i - 1] == ".agents")) {
      return true;
    }
  }
  return false;
}

// One shared location among several is enough; a skill without locations is not shared.
bool skill_in_shared_location(const Value& item) {
  const auto& locations = member_elements(item, "locations");
  return std::any_of(locations.begin(), locations.end(),
                     [](const Value& location) { return is_shared_skills_path(location); });
}

bool is_group_skill(const Value& item) {
  return member_text(json_member(item, "source"), "kind") == std::optional<std::string>("group");
}

// Gives no name when the skill is not of a group, lacks a group id or belongs to a group missing
// from names. The label then falls back to the general group wording. Names from group_names_of
// are terminal safe already.
std::optional<std::string> skill_group_name(const Value& item, const GroupNames& names) {
  if (!is_group_skill(item)) return std::nullopt;
  const auto group = member_text(json_member(item, "source"), "groupId");
  if (!group) return std::nullopt;
  const auto found = names.find(*group);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Says where a skill comes from, with "managed" tested first. Built-in and plugin skills keep
// their own label wherever they lie; only for the rest does a shared location matter. A missing or
// unlisted "managed" ends up as one of the two library labels.
std::string skill_place_label(const Value& item, const GroupNames& names) {
  const auto managed = member_text(item, "managed").value_or("");
  if (managed == "builtin") return std::string(texts::kBuiltIn);
  if (managed == "plugin") {
    const Value& plugin = json_member(item, "plugin");
    const auto label = member_text(plugin, "label");
    // A plugin of this agent shows its bare label, without the plugin wording used for others.
    if (member_text(plugin, "agent") == std::optional<std::string>("pi")) {
      return label.value_or("");
    }
    std::string text =
        fmt::format(fmt::runtime(texts::kPluginLabel), fmt::arg("label", label.value_or("")));
    // Trims what the wording leaves at the ends when the label is empty. The npos test matters
    // because substr with that start would throw on a text of blanks alone.
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  }
  const bool shared = skill_in_shared_location(item);
  if (managed == "collection") {
    const auto group = skill_group_name(item, names);
    std::string label =
        group ? fmt::format(fmt::runtime(texts::kGroupNamed), fmt::arg("name", *group))
              : std::string(texts::kGroupSkill);
    if (!shared) return label;
    return fmt::format(fmt::runtime(texts::kSharedSuffix), fmt::arg("label", label));
  }
  if (shared) return std::string(texts::kYourSharedLibrary);
  return std::string(texts::kYourLibrary);
}

// The first test that fits decides, so the order of the lines is the rule. A shared collection
// skill without a cloud id gets 3, not 4, and any skill with a cloud id gets 0 or 1 whatever
// manages it. Built-in skills and those with a missing or unlisted "managed" get 7 if neither
// cloud nor shared.
int skill_place_rank(const Value& item) {
  const auto managed = member_text(item, "managed").value_or("");
  const bool shared = skill_in_shared_location(item);
  const bool cloud = json_member(item, "cloudSkillId").is_string();
  if (managed == "none" && shared && cloud) return 0;
  if (cloud) return 1;
  if (managed == "none" && shared) return 2;
  if (shared) return 3;
  if (managed == "collection") return 4;
  if (managed == "none") return 5;
  if (managed == "plugin") return 6;
  return 7;
}

namespace {

// agent_applies_to_skill of a skill whose agent's state and "agents" were looked up once.
bool agent_applies_with(const AgentCatalogEntry& entry, std::optional<std::string_view> state,
                        const Value::Array& agents) {
  if (view_agent_always_applies(entry.id) || entry.configured) return true;
  // A state of "off" still applies, as the agent is managed but switched off. Only a missing state
  // or "not_configured" leaves the decision to the skill's own agent list.
  if (state && *state != "not_configured") return true;
  return std::any_of(agents.begin(), agents.end(), [&](const Value& agent) {
    return agent.is_string() && agent.as_string() == entry.id;
  });
}

}  // namespace

// Does the lookups for a single question; skill_agents_text does them itself because it needs the
// state a second time for the word.
bool agent_applies_to_skill(const AgentCatalogEntry& entry, const Value& item) {
  return agent_applies_with(entry,
                            availability_state_of(json_member(item, "agentAvailability"), entry.id),
                            member_elements(item, "agents"));
}

std::string skill_agents_text(const Value& item, const std::vector<AgentCatalogEntry>& catalog) {
  const Value& active = json_member(item, "active");
  const Value& can_toggle = json_member(item, "canToggleActive");
  // The single word replaces the agent list only if the skill is plainly off and can be switched
  // on again. Both members must be real booleans, so a reply that lacks one still gets the list.
  if (active.is_bool() && !active.as_bool() && can_toggle.is_bool() && can_toggle.as_bool()) {
    return std::string(texts::kInactive);
  }
  const Value& availability = json_member(item, "agentAvailability");
  const Value::Array& agents = member_elements(item, "agents");
  std::vector<std::string> parts;
  for (const auto& entry : catalog) {
    // Looked up once for both: the table asks it of every agent of every row.
    const auto state = availability_state_of(availability, entry.id);
    if (!agent_applies_with(entry, state, agents)) continue;
    parts.push_back(fmt::format(fmt::runtime(texts::kAgentState),
                                fmt::arg("name", terminal_safe_text(entry.name)),
                                fmt::arg("state", agent_state_word(state))));
  }
  // Joins in catalog order; if no agent applies the cell is empty.
  return fmt::format("{}", fmt::join(parts, ", "));
}

bool has_skill_id(const Value& value, std::string_view id) {
  return json_member(value, "skillId") == Value::string(std::string(id));
}

// Finds the record that may tell where a skill is linked from: for a group skill its entry in the
// follows, for others the cloud record in the snapshot with the same cloud id. The result points
// into follows or snapshot, and is null if there is no such record.
const Value* skill_link_record(const Value& item, const Value& snapshot, const Value& follows) {
  const Value* candidate = nullptr;
  if (is_group_skill(item)) {
    const Value& source = json_member(item, "source");
    const Value& group_id = json_member(source, "groupId");
    const Value& skill_id = json_member(source, "skillId");
    for (const Value& group : member_elements(follows, "groups")) {
      // The inner break leaves only the loop over skills, so this test ends the outer one once a
      // record is found.
      if (candidate != nullptr) break;
      if (json_member(group, "groupId") != group_id) continue;
      for (const Value& skill : member_elements(group, "skills")) {
        if (json_member(skill, "skillId") == skill_id) {
          candidate = &skill;
          break;
        }
      }
    }
  } else if (const auto cloud = member_text(item, "cloudSkillId")) {
    for (const Value& record : member_elements(json_member(snapshot, "sync"), "cloud")) {
      if (has_skill_id(record, *cloud)) {
        candidate = &record;
        break;
      }
    }
  }
  // A record without a link source is treated as no record, so callers can rely on a non-null
  // result having one.
  if (candidate == nullptr || !link_source_of(*candidate)) return nullptr;
  return candidate;
}

// Skills managed by something other than "none" are outside personal sync and get the word for not
// applicable. A missing "managed" does not stop the search.
std::string skill_sync_word(const Value& item, const StatusWords& words) {
  const Value& managed = json_member(item, "managed");
  if (managed.is_string() && managed.as_string() != "none") {
    return std::string(texts::kSyncNotApplicable);
  }
  if (const auto cloud = member_text(item, "cloudSkillId")) {
    const auto found = words.find(*cloud);
    // A cloud skill with no entry in words counts as synced; only statuses the snapshot reports
    // override that.
    return found == words.end() ? std::string(texts::kSynced) : found->second;
  }
  return std::string(texts::kNotSynced);
}

// Two ways to count as synced: a cloud id of its own, or being a collection skill that also comes
// from a group. A collection skill from elsewhere does not count.
bool skill_is_synced(const Value& item) {
  if (json_member(item, "cloudSkillId").is_string()) return true;
  return member_text(item, "managed") == std::optional<std::string>("collection") &&
         is_group_skill(item);
}

bool skill_has_agent(const Value& item, const std::optional<std::string>& agent) {
  // Without an agent to filter by, every skill passes, inactive ones included.
  if (!agent) return true;
  const Value& active = json_member(item, "active");
  // A skill that is off reaches no agent, so it is refused even when its agent list names the one
  // asked for.
  if (active.is_bool() && !active.as_bool()) return false;
  const auto& agents = member_elements(item, "agents");
  if (std::any_of(agents.begin(), agents.end(), [&](const Value& listed) {
        return listed.is_string() && ascii_case_equal(listed.as_string(), *agent);
      })) {
    return true;
  }
  // Second chance for agents not in the list: the state must be exactly "on". Here the agent is
  // used as an object key as given, with no folding of case.
  return member_text(json_member(json_member(item, "agentAvailability"), *agent), "state") ==
         std::optional<std::string>("on");
}

std::optional<std::pair<std::string, std::string>> status_view_skill_labels(const Value& element) {
  auto id = member_text(element, "skillId");
  const auto status = member_text(element, "status");
  // Both are needed: the id becomes the key of the map and the status picks the word. An element
  // without either is dropped by status_words_of.
  if (!id || !status) return std::nullopt;
  struct StatusWord {
    std::string_view status;
    std::string_view word;
  };
  static constexpr StatusWord kWords[] = {
      {"failed", "couldn't sync"},
      {"pending", "waiting to sync"},
      {"stopped", "stopped here"},
      {"conflict", "conflicting edits"},
      {"installed", "synced"},
      {"available", "in your account"},
      {"cloudDeleted", "deleted from account"},
      {"removedLocally", "folder missing"},
      {"recoveryRequired", "needs review"},
  };
  // Stays for a status the table does not know, so an unfamiliar one is pointed out rather than
  // passed over as synced.
  std::string word = "needs attention";
  for (const auto& row : kWords) {
    if (row.status == *status) word = std::string(row.word);
  }
  return std::make_pair(std::move(*id), std::move(word));
}

std::optional<std::pair<std::string, std::string>> group_name_pair(const Value& element) {
  auto id = member_text(element, "groupId");
  const auto name = member_text(element, "name");
  // An empty name counts as none, so the group gets no entry and its skills the general group
  // label, not a blank one.
  if (!id || !name || name->empty()) return std::nullopt;
  return std::make_pair(std::move(*id), terminal_safe_text(*name));
}

// Both filters must pass, and the listing's order is kept. The rows are copied, so the result may
// outlive skills.
Value::Array filter_library_rows(const Value::Array& skills, SyncedFilter synced,
                                 const std::optional<std::string>& agent) {
  Value::Array out;
  for (const Value& item : skills) {
    if (synced == SyncedFilter::SyncedOnly && !skill_is_synced(item)) continue;
    if (!skill_has_agent(item, agent)) continue;
    out.push_back(item);
  }
  return out;
}

StatusWords status_words_of(const Value& snapshot) {
  StatusWords words;
  for (const Value& element : member_elements(json_member(snapshot, "sync"), "skills")) {
    // If a skill id comes twice, the later element wins. A null snapshot gives an empty map.
    if (auto pair = status_view_skill_labels(element)) words[pair->first] = pair->second;
  }
  return words;
}

GroupNames group_names_of(const Value& follows) {
  GroupNames names;
  for (const Value& element : member_elements(follows, "groups")) {
    if (auto pair = group_name_pair(element)) names[pair->first] = pair->second;
  }
  return names;
}

// Groups skills that share a name once case is folded, so two or more pointers under a key mean a
// clash of names. Skills without a name are left out, keys come out sorted, and each group keeps
// listing order. The pointers lead into skills.
std::map<std::string, std::vector<const Value*>> skills_by_lower_name(const Value::Array& skills) {
  std::map<std::string, std::vector<const Value*>> groups;
  for (const Value& item : skills) {
    const auto name = member_text(item, "name");
    if (!name || name->empty()) continue;
    groups[core::text_lower_full(*name)].push_back(&item);
  }
  return groups;
}

// Shortens a folder under the home folder: with home "/home/a/" the prefix becomes "/home/a", and
// "/home/a/skills" turns into the home prefix followed by "skills".
std::string display_folder(std::string_view folder, const std::optional<std::string>& home) {
  if (!home) return std::string(folder);
  std::string_view prefix = *home;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  // With "/" as home every absolute path would count as being inside it, so such a home shortens
  // nothing.
  if (prefix.empty() || prefix == "/" || !folder.starts_with(prefix)) return std::string(folder);
  std::string_view rest = folder.substr(prefix.size());
  // The match must end at a component: with home "/home/a", the folder "/home/ab" leaves "b" and
  // is returned unchanged.
  if (!rest.empty() && rest.front() != '/') return std::string(folder);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(texts::kHomePrefix) + std::string(rest);
}

// For reads a command can do without: a failed call gives a null value, which the readers above
// take for an empty reply. The noted host error is cleared as well, so it does not linger after a
// failure that was accepted.
Value host_call_tolerated(HostClient& client, std::string_view method, Value params) {
  auto reply = host_call(client, method, std::move(params));
  if (reply) return std::move(*reply);
  last_host_error_clear();
  return Value();
}

}  // namespace kestrom::cli
