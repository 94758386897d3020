// Installation channels, judged from paths alone: a package manager is never asked.
#include "kestrom/lifecycle/installation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/process.hpp"
#include "texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = lifecycle_texts;
using contracts::json::Value;

// One row per installation channel, pairing the enumerator with its two spellings.
struct ChannelNames {
  InstallationChannel channel;
  // The machine-readable spelling, which installation_json writes as the "channel" member.
  std::string_view written;
  std::string_view shown;
};
// Rows must stand in the enum's order: the two name functions use the channel's numeric value as
// an index and do not look at the `channel` field. A row out of place would give one channel
// another's names.
constexpr std::array kChannelNames = {
    ChannelNames{InstallationChannel::Homebrew, "homebrew", "Homebrew"},
    ChannelNames{InstallationChannel::Scoop, "scoop", "Scoop"},
    ChannelNames{InstallationChannel::Deb, "deb", "Debian package"},
    ChannelNames{InstallationChannel::InstallScript, "install-script", "install script"},
    ChannelNames{InstallationChannel::MacApp, "mac-app", "the Mac app"},
    ChannelNames{InstallationChannel::Development, "development", "development build"},
    ChannelNames{InstallationChannel::Manual, "manual", "manual copy"},
};
// Stops the build when an enumerator is added before Manual without a row here. It checks the
// count, not the order, and relies on Manual being the last enumerator.
static_assert(kChannelNames.size() == static_cast<std::size_t>(InstallationChannel::Manual) + 1);

constexpr std::string_view kDpkgList = "/var/lib/dpkg/info/kestrom.list";
// 4 << 20 is 4 MiB, the read limit given for the dpkg list.
constexpr std::uint64_t kDpkgListLimit = 4 << 20;
constexpr std::uint64_t kShimLimit = 64 * 1024;

// The path's components (either separator), empty ones dropped; `rooted` tells whether it began
// with a separator.
std::vector<std::string> path_components(std::string_view path, bool& rooted) {
  // Splitting drops the leading separator, so this flag is what lets components_join put it back.
  rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::vector<std::string> parts;
  std::string current;
  for (const char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string is valid but its content is unspecified, so it is cleared before the
      // next component is collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last component has no separator after it, so it is added here; a trailing separator leaves
  // `current` empty and adds nothing.
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// A backslash is chosen when the path holds backslashes and no slash. A mixed path such as
// "C:\a/b", or one with no separator at all, gets a slash.
char separator_of(std::string_view path) {
  return path.find('\\') != std::string_view::npos && path.find('/') == std::string_view::npos
             ? '\\'
             : '/';
}

// Undoes path_components with one separator throughout. A drive such as "C:" is an ordinary first
// component and not rooted, so "C:", "a" becomes "C:\a" when joined with a backslash.
std::string components_join(const std::vector<std::string>& parts, bool rooted, char separator) {
  std::string out = rooted ? std::string(1, separator) : std::string();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out += parts[i];
  }
  return out;
}

bool paths_equal_by_components(std::string_view a, std::string_view b) {
  bool rooted_a = false;
  bool rooted_b = false;
  // The flags are filled in by the two calls on the left, so they must be compared after them; &&
  // guarantees that order.
  return path_components(a, rooted_a) == path_components(b, rooted_b) && rooted_a == rooted_b;
}

// Folds A to Z only, by adding 32, and compares every other byte exactly, so the result does not
// depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Homebrew's version-independent path: .../Cellar/kestrom/<version>/rest -> .../opt/kestrom/rest.
std::optional<std::string> homebrew_stable_path(std::string_view path) {
  bool rooted = false;
  const std::vector<std::string> parts = path_components(path, rooted);
  // Searches from the end, so the last "Cellar" decides. Testing i before the decrement ends the
  // loop at zero and also copes with an empty list.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != "Cellar") continue;
    // At least a name and a version must follow "Cellar". This also keeps the i + 3 below within
    // the end of the list.
    if (i + 2 >= parts.size() || parts[i + 1] != "kestrom") return std::nullopt;
    std::vector<std::string> stable(parts.begin(), parts.begin() + static_cast<long>(i));
    stable.emplace_back("opt");
    stable.emplace_back("kestrom");
    // Skips "Cellar", the name and the version. For
    // /opt/homebrew/Cellar/kestrom/1.2.0/bin/kestrom, i is 2: "opt" and "homebrew" are kept, "opt"
    // and "kestrom" added, and the copy resumes at index 5, giving
    // /opt/homebrew/opt/kestrom/bin/kestrom.
    stable.insert(stable.end(), parts.begin() + static_cast<long>(i) + 3, parts.end());
    return components_join(stable, rooted, separator_of(path));
  }
  return std::nullopt;
}

// Scoop's: ...\apps\kestrom\<version>\rest -> ...\apps\kestrom\current\rest.
std::optional<std::string> scoop_stable_path(std::string_view path) {
  bool rooted = false;
  const std::vector<std::string> parts = path_components(path, rooted);
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!ascii_iequal(parts[i], "apps")) continue;
    // Only the last "apps" counts.
    if (i + 2 >= parts.size() || !ascii_iequal(parts[i + 1], "kestrom")) return std::nullopt;
    // Copies up to and including the program folder, so its original casing is kept. With
    // C:\Users\me\scoop\apps\kestrom\1.2.0\kestrom.exe, i is 4: six components are copied,
    // "current" replaces index 6, and the rest follows from index 7.
    std::vector<std::string> stable(parts.begin(), parts.begin() + static_cast<long>(i) + 2);
    stable.emplace_back("current");
    stable.insert(stable.end(), parts.begin() + static_cast<long>(i) + 3, parts.end());
    return components_join(stable, rooted, separator_of(path));
  }
  return std::nullopt;
}

// Expects the output of path_match_text, lower case with forward slashes; a raw Windows path would
// match none of these marks. The "/target/" and "/release/" pair also accepts a folder in between,
// as in target/<triple>/release/.
bool is_development_text(std::string_view text) {
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  // This project's own build trees ("build/release", "build/asan", ...) are development builds
  // as much as a cargo-style "target/debug" is: a developer's build is never a packaged one.
  return has("/target/debug/") || has("/target/release/") ||
         (has("/target/") && has("/release/")) || has("/build/");
}

// Accepts either separator and leaves it off the result. Both "kestrom" and "/kestrom" give an
// empty string.
std::string parent_of(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// A Scoop shim beside the candidate ("kestrom.shim"): its "path = ..." line names the target.
std::optional<std::string> scoop_shim_target(std::string_view candidate) {
  std::string shim(candidate);
  const std::size_t dot = shim.rfind('.');
  const std::size_t slash = shim.find_last_of("/\\");
  // The extension is cut only when its dot lies after the last separator. "C:\bin\kestrom.exe"
  // becomes "C:\bin\kestrom", while the dot in "C:\my.tools\kestrom" belongs to a folder and
  // stays.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) shim.erase(dot);
  shim += ".shim";
  auto text = platform::path_read_file_limited(shim, kShimLimit);
  // Having no readable shim is the ordinary case: the caller then goes on with the candidate
  // itself.
  if (!text) return std::nullopt;
  std::string_view rest = text->bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes all that remains.
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = text_trim_white_space(line);
    // The first line beginning with "path" settles the answer; if it has no equals sign the search
    // ends without a target.
    if (trimmed.starts_with("path")) {
      const std::size_t equals = trimmed.find('=');
      if (equals == std::string::npos) return std::nullopt;
      std::string target = text_trim_white_space(std::string_view(trimmed).substr(equals + 1));
      while (!target.empty() && target.front() == '"') target.erase(0, 1);
      while (!target.empty() && target.back() == '"') target.pop_back();
      return target;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

// The channel must be a real enumerator, since its value indexes the table without a bounds check.
std::string_view installation_channel_name(InstallationChannel channel) {
  return kChannelNames[static_cast<std::size_t>(channel)].written;
}

std::string_view installation_channel_shown(InstallationChannel channel) {
  return kChannelNames[static_cast<std::size_t>(channel)].shown;
}

// Falls back to the path as given when it cannot be made canonical, so callers get a usable string
// and no error.
std::string executable_path_resolve(std::string_view path) {
  auto canonical = platform::canonical_path_of(path);
  if (!canonical) return std::string(path);
  // A verbatim Windows path loses its prefix; a verbatim UNC path keeps it.
  const std::string_view text = *canonical;
  // Four characters are dropped, so "\\?\C:\bin" becomes "C:\bin". Doing the same to
  // "\\?\UNC\server\share" would leave "UNC\server\share", which is a relative path and names
  // something else.
  if (text.starts_with("\\\\?\\") && !text.starts_with("\\\\?\\UNC\\")) {
    return std::string(text.substr(4));
  }
  return std::string(text);
}

// Makes text for matching and comparing, not for opening files: invalid UTF-8 is replaced, case is
// lost and each backslash turns into a slash.
std::string path_match_text(std::string_view path) {
  std::string text = contracts::utf8_lossy(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text_lower_case(text);
}

// False also covers a list that cannot be read, so a system without this dpkg file is treated as
// not having the package.
bool dpkg_lists_path(std::string_view path) {
  auto list = platform::path_read_file_limited(kDpkgList, kDpkgListLimit);
  if (!list) return false;
  std::string_view rest = list->bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Whole paths are compared, so a listed folder such as /usr/bin does not match a program
    // inside it.
    if (!line.empty() && paths_equal_by_components(line, path)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The first matching rule wins, so the order matters: a Cellar path that also contains "/build/"
// is Homebrew, not Development. Marks are sought in the lowered text, while the returned paths
// keep their original spelling. Manual is what remains when no rule applies.
Installation installation_channel_from_path(const LifecycleEnv& env, std::string_view path) {
  const std::string text = path_match_text(path);
  const std::string given(path);
  const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("/cellar/kestrom/")) {
    const auto stable = homebrew_stable_path(path);
    // The versionless path is used for the service only if it exists now; otherwise the service
    // gets the versioned path. `executable` stays the given path in both cases.
    const bool usable = stable && platform::path_exists(*stable);
    return Installation{given, usable ? *stable : given, InstallationChannel::Homebrew};
  }
  // The second mark accepts names such as "kestrom-beta". scoop_stable_path wants exactly
  // "kestrom", so those are reported as Scoop but keep their given path for the service.
  if (has("/scoop/apps/kestrom/") || has("/scoop/apps/kestrom-")) {
    const auto stable = scoop_stable_path(path);
    const bool usable = stable && platform::path_exists(*stable);
    return Installation{given, usable ? *stable : given, InstallationChannel::Scoop};
  }
  if (has(".app/contents/")) return Installation{given, given, InstallationChannel::MacApp};
  if (is_development_text(text))
    return Installation{given, given, InstallationChannel::Development};
  // The list file is read last, after the cheap tests have passed. A /usr/bin/kestrom that dpkg
  // does not list falls through to the rules below.
  if (env.os == LifecycleOs::Linux && paths_equal_by_components(path, "/usr/bin/kestrom") &&
      dpkg_lists_path(path)) {
    return Installation{given, given, InstallationChannel::Deb};
  }
  // Comparing by components means a home folder with a trailing slash still matches.
  if (env.os != LifecycleOs::Windows &&
      paths_equal_by_components(parent_of(path), env.home + "/.local/bin")) {
    return Installation{given, given, InstallationChannel::InstallScript};
  }
  return Installation{given, given, InstallationChannel::Manual};
}

Result<Installation, platform::Cause> installation_detect_current(const LifecycleEnv& env) {
  KESTROM_TRY_ASSIGN(const std::string own, platform::current_executable_path());
  // Resolved first, because the channel rules look for marks in the path text and need the
  // program's real location.
  return installation_channel_from_path(env, executable_path_resolve(own));
}

// Adds members to an object the caller owns, which lets found_installation_json extend the same
// object with "foundAt".
void installation_json(const LifecycleEnv& env, const Installation& installation, PathForm form,
                       Value& into) {
  const auto shown = [&](const std::string& path) {
    return form == PathForm::Full ? contracts::utf8_lossy(path)
                                  : display_path_home_relative(env, path);
  };
  into.set("channel", Value::string(std::string(installation_channel_name(installation.channel))));
  into.set("executable", Value::string(shown(installation.executable)));
  into.set("servicePath", Value::string(shown(installation.service_path)));
}

// Candidates are the PATH entries in order, then the usual places for the system. Each existing
// file is followed through a Scoop shim if there is one, resolved, and added unless its resolved
// path was already found.
std::vector<FoundInstallation> installations_find_all(const LifecycleEnv& env) {
  const bool windows = env.os == LifecycleOs::Windows;
  const std::string_view program = windows ? "kestrom.exe" : "kestrom";
  const char separator = windows ? '\\' : '/';
  const auto joined = [&](std::string base, std::string_view rest) {
    // An empty base gets no separator, so the program name stays relative and does not turn into a
    // path at the root.
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base.push_back(separator);
    return base + std::string(rest);
  };
  std::vector<std::string> candidates;
  for (const auto& entry : env.path_entries) candidates.push_back(joined(entry, program));
  switch (env.os) {
    case LifecycleOs::Windows:
      candidates.push_back(joined(env.home, "scoop\\apps\\kestrom\\current\\kestrom.exe"));
      break;
    case LifecycleOs::MacOs:
      candidates.emplace_back("/opt/homebrew/opt/kestrom/bin/kestrom");
      candidates.emplace_back("/usr/local/opt/kestrom/bin/kestrom");
      candidates.push_back(joined(env.home, ".local/bin/kestrom"));
      break;
    case LifecycleOs::Linux:
      candidates.emplace_back("/usr/bin/kestrom");
      candidates.emplace_back("/home/linuxbrew/.linuxbrew/opt/kestrom/bin/kestrom");
      candidates.push_back(joined(env.home, ".local/bin/kestrom"));
      break;
  }
  std::vector<FoundInstallation> found;
  for (const auto& candidate : candidates) {
    if (!platform::path_is_file_following(candidate)) continue;
    std::string target = candidate;
    if (auto shim = scoop_shim_target(candidate)) target = std::move(*shim);
    const std::string resolved = executable_path_resolve(target);
    // Different candidates may resolve to one program, for example a PATH entry and a package
    // manager's fixed folder. The earliest is kept, so `found_at` favours PATH. Windows compares
    // without regard to case or separator; elsewhere case counts.
    const bool seen = std::any_of(found.begin(), found.end(), [&](const FoundInstallation& f) {
      return windows ? path_match_text(f.installation.executable) == path_match_text(resolved)
                     : paths_equal_by_components(f.installation.executable, resolved);
    });
    if (!seen) found.push_back({candidate, installation_channel_from_path(env, resolved)});
  }
  return found;
}

Value found_installation_json(const LifecycleEnv& env, const FoundInstallation& found,
                              PathForm form) {
  Value json = Value::object();
  installation_json(env, found.installation, form, json);
  json.set("foundAt",
           Value::string(form == PathForm::Full ? contracts::utf8_lossy(found.found_at)
                                                : display_path_home_relative(env, found.found_at)));
  return json;
}

std::vector<std::string> launch_agent_strays(const std::vector<std::string>& file_names,
                                             std::string_view current_label) {
  constexpr std::string_view kSuffix = ".plist";
  std::vector<std::string> strays;
  for (const auto& name : file_names) {
    // Requiring more than the suffix's own length rejects a file named just ".plist", which would
    // give an empty label.
    if (!contracts::is_valid_utf8(name) || name.size() <= kSuffix.size() ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string label = name.substr(0, name.size() - kSuffix.size());
    // Must come before the prefix test below, because "kestromai.host.work" also starts with
    // "kestromai." and would be reported as a stray.
    if (label == current_label || label.starts_with("kestromai.host.")) continue;
    if (label.starts_with("kestromai.") || label == "homebrew.mxcl.kestrom")
      strays.push_back(label);
  }
  return strays;
}

// `program_display_path` is used only for channels without a package manager's hint, where the
// advice is to remove that file. It is put in the text as given, so the caller chooses its form.
std::string package_manager_removal_hint(InstallationChannel channel,
                                         std::string_view program_display_path) {
  switch (channel) {
    case InstallationChannel::Homebrew:
      return std::string(texts::kRemoveHomebrew);
    case InstallationChannel::Scoop:
      return std::string(texts::kRemoveScoop);
    case InstallationChannel::Deb:
      return std::string(texts::kRemoveDeb);
    default:
      break;
  }
  return fmt::format(fmt::runtime(texts::kRemoveFile), fmt::arg("path", program_display_path));
}

}  // namespace kestrom::lifecycle
