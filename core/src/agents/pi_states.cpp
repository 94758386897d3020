// The state of one skill on a Pi discovery snapshot, and the rewrite of Pi's "skills" entries
// that switches it.
#include <algorithm>
#include <set>

#include "agents/agents_internal.hpp"
#include "agents/antigravity.hpp"
#include "agents/descriptors.hpp"
#include "agents/settings_json.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/agents/pi.hpp"
#include "kestrom/core/skills.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// An empty entry carries no sign, so front() is not reached for one. A true result also means the
// entry has at least one character, which lets callers strip the sign with substr(1).
bool signed_entry(const std::string& entry, char sign) {
  return !entry.empty() && entry.front() == sign;
}

}  // namespace

// Derives the state from the signed entries alone, and returns an error where they can't settle
// it: the skill is not discovered, its name leads to another file or is shared, or a package lists
// the same file.
Result<std::string, LibraryError> pi_skill_state(const PiDiscovery& discovery,
                                                 const fs::path& skill) {
  const fs::path canonical = canonicalize_lenient(skill);
  const PiSkill* found = pi_discovered_skill(discovery, canonical);
  if (found == nullptr) return unexpected(unsupported(texts::kPiNotDiscovered));
  const PiSkill& discovered = *found;
  // The name has to lead back to this same canonical file, since otherwise the state given here
  // could describe a different skill that goes by that name.
  if (const auto named = discovery.by_name.find(discovered.name);
      named != discovery.by_name.end() &&
      (named->second.shared ||
       !path_components_equal(discovery.skills[named->second.skill].canonical, canonical))) {
    return unexpected(unsupported(texts::kPiOtherSameName));
  }
  for (const PiPackage& package : discovery.packages) {
    if (package.error) continue;
    for (const PiPackageSkill& s : package.skills) {
      if (path_components_equal(s.skill.canonical, canonical)) {
        return unexpected(LibraryError::unsupported(texts::pi_also_in_package(package.name)));
      }
    }
  }
  auto any_matching = [&](char sign) {
    return std::any_of(discovery.entries.begin(), discovery.entries.end(), [&](const auto& e) {
      return signed_entry(e, sign) &&
             pi_entry_matches(std::string_view(e).substr(1), discovered.path, discovered.root,
                              discovery.home);
    });
  };
  // An exclusion wins over an inclusion of the same skill, as in Pi.
  if (any_matching('-')) return std::string("off");
  if (any_matching('+')) return std::string("on");
  // The '!' patterns are not evaluated, so their mere presence makes the state undecidable here.
  // This comes after the signed checks because a matching '+' or '-' already settles it: "!x"
  // beside a matching '+' entry still gives "on".
  if (std::any_of(discovery.entries.begin(), discovery.entries.end(),
                  [](const std::string& e) { return signed_entry(e, '!'); })) {
    return std::string("unknown");
  }
  return std::string("on");
}

// The first package whose folder contains the skill decides, and later packages are not consulted.
// Nullopt means the skill lies in no package folder, which differs from a returned state that
// carries an error.
std::optional<PiPackageState> pi_package_skill_state(const PiDiscovery& discovery,
                                                     const fs::path& skill) {
  const fs::path canonical = canonicalize_lenient(skill);
  for (std::size_t p = 0; p < discovery.packages.size(); ++p) {
    const PiPackage& package = discovery.packages[p];
    if (!path_starts_with(canonical, canonicalize_lenient(package.folder))) continue;
    if (package.error) return PiPackageState{package.name, unexpected(*package.error)};
    const auto own = std::find_if(package.skills.begin(), package.skills.end(), [&](const auto& s) {
      return path_components_equal(s.skill.canonical, canonical);
    });
    // A file inside the package folder that the package doesn't list counts as off, just like a
    // listed one that is switched off.
    if (own == package.skills.end() || own->state == PiSelection::Off) {
      return PiPackageState{package.name, std::string("off")};
    }
    if (own->state == PiSelection::Patterns) {
      return PiPackageState{package.name, unexpected(unsupported(texts::kPiPackagePatterns))};
    }
    // A discovered skill outside the packages with the same name shadows this one at once.
    // Otherwise packages 0 to p are searched; p itself is included, so a second skill of that name
    // in the same package counts too. Other skills that are off don't shadow, but ones selected by
    // patterns do.
    bool shadowed = discovery.by_name.contains(own->skill.name);
    for (std::size_t q = 0; q <= p && !shadowed; ++q) {
      if (discovery.packages[q].error) continue;
      for (const PiPackageSkill& other : discovery.packages[q].skills) {
        if (other.skill.name == own->skill.name &&
            !path_components_equal(other.skill.canonical, canonical) &&
            other.state != PiSelection::Off) {
          shadowed = true;
        }
      }
    }
    if (shadowed) {
      return PiPackageState{package.name, unexpected(unsupported(texts::kPiReadsOtherFirst))};
    }
    return PiPackageState{package.name, std::string("on")};
  }
  return std::nullopt;
}

// Takes the snapshot by value because its settings document is edited and moved out as the result.
// Old signed entries for the skill are removed first, then one new entry is added for each path
// that reaches it. Nothing is written to disk here.
Result<AgentSettingsFile, LibraryError> pi_availability_set(
    PiDiscovery discovery, const fs::path& skill, AgentSwitch to,
    const std::vector<fs::path>& extra_folders) {
  // The rewrite writes the whole parsed document back: a file whose parsed form loses something
  // (a repeated key, an integer out of range) is refused before any entry is computed.
  if (discovery.settings.bytes_read) {
    if (auto problem = detail::settings_rewrite_problem(*discovery.settings.bytes_read)) {
      return unexpected(LibraryError::unsupported(
          problem->kind == detail::SettingsRewriteProblem::Kind::RepeatedKey
              ? agents_texts::settings_repeat_key(problem->text)
              : agents_texts::settings_wide_integer(problem->text)));
    }
  }
  const fs::path canonical = canonicalize_lenient(skill);
  // Collects the paths under which the skill can be reached. The set keeps one entry per path and
  // gives the new entries a stable order.
  std::set<fs::path> names;
  // These pointers refer into discovery.skills, so that vector must stay unchanged until the old
  // entries have been filtered.
  std::vector<const PiSkill*> same;
  for (const PiSkill& s : discovery.skills) {
    if (path_components_equal(s.canonical, canonical)) {
      names.insert(s.path);
      same.push_back(&s);
    }
  }
  names.insert(skill);
  for (const fs::path& extra : extra_folders) names.insert(extra / "SKILL.md");
  for (const fs::path& source : discovery.sources) {
    const fs::path canonical_source = canonicalize_lenient(source);
    // Rebuilds the path as seen through a source that may be a link. If source /h/s resolves to
    // /data and the skill to /data/a/SKILL.md, the added path is /h/s/a/SKILL.md.
    if (path_starts_with(canonical, canonical_source)) {
      names.insert(source / canonical.lexically_relative(canonical_source));
    }
  }
  // A skill in the shared library may also appear under the Claude and Codex skill folders. Those
  // paths are added only when Pi has that folder among its sources.
  if (path_starts_with(skill, discovery.shared_library)) {
    const fs::path below = skill.lexically_relative(discovery.shared_library);
    for (const std::string_view agent_folder :
         {agents_texts::kClaudeSkills, agents_texts::kCodexSkills}) {
      const fs::path folder = detail::home_join(discovery.home, agent_folder);
      for (const fs::path& source : discovery.sources) {
        if (path_components_equal(source, folder)) names.insert(source / below);
      }
    }
  }
  const fs::path agents_root = discovery.shared_library.parent_path();
  // An entry may be relative to a discovered skill's own root, the settings folder or the shared
  // library's parent, so all three are tried. An old '-' entry missed here would outrank a new '+'
  // and leave the skill off.
  auto names_skill = [&](std::string_view text) {
    for (const PiSkill* s : same) {
      if (pi_entry_matches(text, s->path, s->root, discovery.home)) return true;
    }
    for (const fs::path& name : names) {
      if (pi_entry_matches(text, name, discovery.settings_folder, discovery.home)) return true;
    }
    return pi_entry_matches(text, skill, agents_root, discovery.home);
  };
  Value::Array entries;
  for (const std::string& entry : discovery.entries) {
    // Plain paths, '!' patterns and signed entries for other skills are kept in their order.
    const bool sign = signed_entry(entry, '+') || signed_entry(entry, '-');
    if (sign && names_skill(std::string_view(entry).substr(1))) continue;
    entries.push_back(Value::string(entry));
  }
  const char sign = to == AgentSwitch::On ? '+' : '-';
  for (const fs::path& name : names) {
    entries.push_back(Value::string(sign + path_display_text(name)));
  }
  // Replaces the whole "skills" value, which is why the entries to keep were copied into the new
  // array first.
  discovery.settings.settings.set("skills", Value::array(std::move(entries)));
  return std::move(discovery.settings);
}

Result<AgentSettingsFile, LibraryError> pi_one_skill_switch_edit(const fs::path& home,
                                                                 const ManagedSkill& entry,
                                                                 AgentSwitch to) {
  KESTROM_TRY_ASSIGN(const fs::path link_name, skill_link_name(home, entry));
  const fs::path shared = shared_library_folder(home);
  const fs::path own = shared / link_name;
  const fs::path skill = own / "SKILL.md";
  // The shared library's whole scan only finds more paths to rewrite when another of its paths
  // reaches the skill: a plain folder of one name with no other location there has none.
  const bool reached_once =
      std::distance(link_name.begin(), link_name.end()) == 1 &&
      path_components_equal(canonicalize_lenient(own), entry.folder) &&
      std::none_of(entry.locations.begin(), entry.locations.end(), [&](const fs::path& place) {
        return path_starts_with(place, shared) && !path_components_equal(place, own);
      });
  KESTROM_TRY_ASSIGN(PiDiscovery snapshot, reached_once
                                               ? pi_discovery_read_for_one_shared_skill(home, skill)
                                               : pi_discovery_read(home));
  return pi_availability_set(std::move(snapshot), skill, to, {});
}

// Reads only the Pi settings file, without a discovery. Nullopt covers an unreadable file, a
// missing or malformed list and a list with no matching signed entry, so callers can't tell these
// apart.
std::optional<std::string> pi_state_of_own_entries(const fs::path& home,
                                                   const fs::path& shared_skill_md) {
  auto read = agent_settings_read(detail::home_join(home, agents_texts::kPiSettings));
  if (!read) return std::nullopt;
  const Value* skills = read->settings.find("skills");
  if (skills == nullptr || !skills->is_array()) return std::nullopt;
  auto entries = pi_skills_list_read(*skills);
  if (!entries) return std::nullopt;
  const fs::path agents_root = shared_library_folder(home).parent_path();
  auto any_matching = [&](char sign) {
    return std::any_of(entries->begin(), entries->end(), [&](const std::string& e) {
      return signed_entry(e, sign) &&
             pi_entry_matches(std::string_view(e).substr(1), shared_skill_md, agents_root, home);
    });
  };
  // An exclusion wins over an inclusion of the same skill, as in Pi.
  if (any_matching('-')) return std::string(agents_texts::kStateOff);
  if (any_matching('+')) return std::string(agents_texts::kStateOn);
  return std::nullopt;
}

// True for either sign, so this tells whether an entry exists and not whether the skill is on.
// Each discovered path that resolves to the same file is tried with its own root.
bool pi_skill_has_entry(const PiDiscovery& discovery, const fs::path& skill) {
  const fs::path canonical = canonicalize_lenient(skill);
  for (const PiSkill& s : discovery.skills) {
    if (!path_components_equal(s.canonical, canonical)) continue;
    for (const std::string& entry : discovery.entries) {
      if ((signed_entry(entry, '+') || signed_entry(entry, '-')) &&
          pi_entry_matches(std::string_view(entry).substr(1), s.path, s.root, discovery.home)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace kestrom::core
