// Link checks and small link questions shared by the agent switches and the group links. None of
// them changes anything; paths compare component by component, never as text.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
using Path = std::filesystem::path;

namespace {

// Each hop of a chain counts one link, so the hop is resolved without following its own last
// component: a full resolution would run the whole chain at once and make the hop limit moot.
Path resolve_keeping_name(const Path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return canonicalize_lenient(path);
  return canonicalize_lenient(path.parent_path()) / path.filename();
}

// A stored link target made absolute against the link's own folder.
Path joined_target(const Path& link, const Path& target) {
  if (target.is_absolute()) return target;
  return link.has_parent_path() ? link.parent_path() / target : link / target;
}

}  // namespace

bool link_points_to(const Path& link, const Path& expected) {
  auto stored = platform::path_link_target(link.native());
  if (!stored) return false;
  return path_components_equal(Path(*stored), strip_verbatim_prefix(expected));
}

namespace {

// The identity of `name` in the opened folder; none for a non-Unicode name or an absent entry.
std::optional<platform::FileIdentity> entry_identity_in(const platform::RootHandle& folder,
                                                        const std::string& name) {
  if (!contracts::is_valid_utf8(name)) return std::nullopt;
  auto identity = platform::entry_identity(folder, name);
  if (!identity || !*identity) return std::nullopt;
  return **identity;
}

}  // namespace

std::optional<platform::FileIdentity> parent_folder_identity(const Path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return std::nullopt;
  auto root = platform::root_open(path.parent_path().native());
  if (!root) return std::nullopt;
  return entry_identity_in(*root, path.filename().native());
}

std::vector<std::optional<platform::FileIdentity>> link_parent_identities(
    std::span<const contracts::AgentLink> links) {
  // A folder that cannot be opened stays none, and answers none for each of its links.
  std::map<Path, std::optional<platform::RootHandle>> folders;
  std::vector<std::optional<platform::FileIdentity>> out;
  out.reserve(links.size());
  for (const contracts::AgentLink& link : links) {
    const Path& path = link.link;
    if (!path.has_parent_path() || !path.has_filename()) {
      out.emplace_back();
      continue;
    }
    auto [folder, fresh] = folders.try_emplace(path.parent_path());
    if (fresh) {
      if (auto root = platform::root_open(folder->first.native())) {
        folder->second.emplace(std::move(*root));
      }
    }
    out.push_back(folder->second ? entry_identity_in(*folder->second, path.filename().native())
                                 : std::nullopt);
  }
  return out;
}

bool group_link_intact(const contracts::AgentLink& link) {
  if (!link_points_to(link.link, link.target) || !link.identity) return false;
  auto recorded = platform::file_identity_parse(*link.identity);
  if (!recorded) return false;
  auto current = parent_folder_identity(link.link);
  return current && platform::file_identity_equal(*recorded, *current);
}

Result<void, LibraryError> link_inspect_check(const Path& path) {
  return link_inspected_presence(path).transform([](bool) {});
}

Result<bool, LibraryError> link_inspected_presence(const Path& path) {
  auto details = platform::path_entry_details(path.native());
  if (!details) {
    if (details.error().is_not_found()) return false;
    return unexpected(LibraryError::unsupported(
        texts::cannot_be_inspected(path.string(), details.error().message())));
  }
  return details->has_value();
}

bool existing_link_reaches(const contracts::AgentLink& planned,
                           std::span<const contracts::AgentLink> accepted) {
  auto stored = platform::path_link_target(planned.link.native());
  if (!stored) return false;
  if (auto resolved = platform::path_resolve(planned.link.native());
      resolved && path_components_equal(
                      Path(*resolved), platform::path_resolved_or_given(planned.target.native()))) {
    return true;
  }
  // A link to another accepted link of the same skill also reaches it once that one is made.
  const Path via = canonicalize_lenient(joined_target(planned.link, Path(*stored)));
  for (const auto& other : accepted) {
    if (path_components_equal(other.link, via) &&
        path_components_equal(other.target, planned.target)) {
      return true;
    }
  }
  return false;
}

bool link_chain_reaches(const Path& link, const Path& folder) {
  constexpr int kMaxLinks = 8;
  const Path wanted = platform::path_resolved_or_given(folder.native());
  Path current = link;
  for (int read = 0; read < kMaxLinks; ++read) {
    auto stored = platform::path_link_target(current.native());
    if (!stored) return false;
    const Path next = joined_target(current, Path(*stored));
    const Path resolved = resolve_keeping_name(next);
    if (path_components_equal(resolved, wanted) || path_components_equal(resolved, folder)) {
      return true;
    }
    if (platform::path_is_link(next.native())) {
      current = next;
    } else if (platform::path_is_link(resolved.native())) {
      current = resolved;
    } else {
      return false;
    }
  }
  return false;
}

std::vector<Path> link_target_resolve(const Path& base, const Path& relative) {
  std::vector<Path> folders{base};
  for (const auto& component : relative.parent_path()) {
    if (component.empty() || component == ".") continue;
    folders.push_back(folders.back() / component);
  }
  return folders;
}

Result<void, LibraryError> link_slot_check(std::string_view label, const Path& link,
                                           const Path& target) {
  const Path wanted = platform::path_resolved_or_given(target.native());
  auto details = platform::path_entry_details(link.native());
  if (details && *details && !path_components_equal(canonicalize_lenient(link), wanted)) {
    return unexpected(LibraryError::conflict(texts::another_skill_here(label)));
  }
  if (!link.has_parent_path() || !link.has_filename()) return {};
  const std::string name = link.filename().native();
  if (!contracts::is_valid_utf8(name)) return {};
  // A name that differs only in case or accents is the same place on other computers.
  if (auto entry = folder_entry_by_name_ci(link.parent_path(), name);
      entry && !path_components_equal(canonicalize_lenient(*entry), wanted)) {
    return unexpected(LibraryError::conflict(texts::already_has_entry(label, entry->string())));
  }
  return {};
}

}  // namespace kestrom::core
