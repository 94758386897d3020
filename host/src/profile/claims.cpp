// Folder claims: advisory locks in the per-user ".claims" folder that keep two engine processes
// off overlapping folders, whatever profiles they belong to.
//
// Lock order of a claim:
//  1. The shared locks on every ancestor of the claimed folders, in ascending key order.
//  2. The exclusive locks on the claimed folders, in request order.
// No request waits, so two claimers never wait on each other; a conflict releases every lock
// taken so far.
//
// POSIX cannot forbid unlinking a lock file that another process holds. Each lock file's
// identity (device and inode) is noted when it is locked, and every refresh checks that the name
// still leads to that file. What remains is the window between an unlink (and a new file under
// the same name, locked by another process) and the next refresh: during it both processes
// believe they hold the folder.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "files.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/replace.hpp"
#include "kestrom/platform/socket.hpp"
#include "texts.hpp"

namespace kestrom::host {
namespace {

namespace texts = profile_texts;

constexpr int kClaimLockAttempts = 8;
constexpr std::uint64_t kHolderLimit = 512;

enum class ClaimLockKind { Exclusive, Shared };

struct ClaimLocked {
  FolderClaim::Held held;
};
struct ClaimBusy {};
using ClaimLockOutcome = std::variant<ClaimLocked, ClaimBusy>;

std::string claim_prefixed(std::string_view error) {
  return fmt::format(fmt::runtime(texts::kClaimPrefixed), fmt::arg("error", error));
}

FolderClaimError claim_message(std::string text) {
  return FolderClaimError{ProfileError::failed(std::move(text))};
}

std::string claim_lock_name(std::string_view key) {
  return std::string(key) + std::string(texts::kLockSuffix);
}

std::string claim_holder_name(std::string_view key) {
  return std::string(key) + std::string(texts::kHolderSuffix);
}

Result<bool, platform::PlatformError> claim_lock_try(platform::LockFile& file, ClaimLockKind kind) {
  return kind == ClaimLockKind::Exclusive ? platform::lock_try_exclusive(file)
                                          : platform::lock_try_shared(file);
}

// Opens and locks one "<key>.lock"; a lock file removed between the open and the lock is opened
// again, at most eight times.
Result<ClaimLockOutcome, ProfileError> claim_lock_open(const platform::RootHandle& claims,
                                                       std::string_view key, ClaimLockKind kind) {
  const std::string name = claim_lock_name(key);
  for (int attempt = 0; attempt < kClaimLockAttempts; ++attempt) {
    auto file = platform::lock_file_open(claims, name);
    if (!file) return unexpected(ProfileError::failed(file.error().message()));
    auto taken = claim_lock_try(*file, kind);
    if (!taken) return unexpected(ProfileError::failed(taken.error().message()));
    if (!*taken) return ClaimLockOutcome(ClaimBusy{});
    auto held_identity = platform::lock_file_identity(*file);
    if (!held_identity) return unexpected(ProfileError::failed(held_identity.error().message()));
    auto named = platform::entry_identity(claims, name);
    if (!named) return unexpected(ProfileError::failed(named.error().message()));
    // The name must still lead to the very file that is locked.
    if (*named && **named == *held_identity) {
      return ClaimLockOutcome(
          ClaimLocked{FolderClaim::Held{std::move(*file), name, *held_identity}});
    }
  }
  return unexpected(ProfileError::failed(
      fmt::format(fmt::runtime(texts::kClaimKeepsChanging),
                  fmt::arg("path", detail::profile_path_join(claims.path(), name)))));
}

std::optional<std::string> claim_holder_read(const platform::RootHandle& claims,
                                             std::string_view key) {
  auto read = platform::read_file_limited(claims, claim_holder_name(key), kHolderLimit);
  if (!read || read->bytes.empty() || !contracts::is_valid_utf8(read->bytes)) return std::nullopt;
  return std::move(read->bytes);
}

// A holder text stands only while the folder's lock is held exclusively: a shared holder is a
// claim on a folder inside this one, and its holder file may be stale.
std::optional<std::string> claim_holder_confirmed(const platform::RootHandle& claims,
                                                  std::string_view key) {
  auto holder = claim_holder_read(claims, key);
  if (!holder) return std::nullopt;
  auto probe = platform::lock_file_open(claims, claim_lock_name(key));
  if (!probe) return std::nullopt;
  auto shared = platform::lock_try_shared(*probe);
  if (!shared || *shared) return std::nullopt;
  return holder;
}

struct ClaimChainLink {
  std::string folder;
  std::string key;
};

// The canonical folder and each of its ancestors up to "/".
std::vector<ClaimChainLink> claim_chain(const std::string& canonical) {
  std::vector<ClaimChainLink> chain;
  std::string at = canonical;
  for (;;) {
    chain.push_back({at, claim_key(at)});
    if (at == "/") break;
    at = detail::profile_path_split(at).first;
  }
  return chain;
}

Result<platform::RootHandle, ProfileError> claims_root_open(const ProfileContext& context) {
  auto folder = platform::claims_folder(context.environment);
  if (!folder) return unexpected(ProfileError::failed(claim_prefixed(folder.error().message())));
  if (auto made = detail::profile_folder_create_all(*folder); !made) {
    return unexpected(ProfileError::failed(claim_prefixed(made.error().message())));
  }
  if (auto restricted = platform::restrict_access_to_user(*folder); !restricted) {
    return unexpected(ProfileError::failed(claim_prefixed(restricted.error().message())));
  }
  auto root = platform::root_open(*folder);
  if (!root) return unexpected(ProfileError::failed(claim_prefixed(root.error().message())));
  return std::move(*root);
}

}  // namespace

std::string FolderClaimError::message() const {
  if (const auto* failure = std::get_if<ProfileError>(&error)) return failure->message;
  const auto& conflict = std::get<FolderClaimConflict>(error);
  if (conflict.holder) {
    return fmt::format(fmt::runtime(texts::kClaimConflictHolder),
                       fmt::arg("folder", conflict.folder), fmt::arg("holder", *conflict.holder));
  }
  return fmt::format(fmt::runtime(texts::kClaimConflict), fmt::arg("folder", conflict.folder));
}

std::string claim_holder_text_host(std::string_view profile, std::uint32_t pid) {
  return fmt::format(fmt::runtime(texts::kHolderHost), fmt::arg("profile", profile),
                     fmt::arg("pid", pid));
}

std::string claim_holder_text_command(std::string_view state_folder, std::uint32_t pid) {
  return fmt::format(fmt::runtime(texts::kHolderCommand), fmt::arg("state", state_folder),
                     fmt::arg("pid", pid));
}

std::string claim_key(std::string_view canonical_folder) {
  return platform::folder_hash_hex(canonical_folder);
}

Result<FolderClaim, FolderClaimError> engine_claim_write(const ProfileContext& context,
                                                         const std::vector<std::string>& folders,
                                                         std::string_view holder) {
  auto claims = claims_root_open(context);
  if (!claims) return unexpected(FolderClaimError{std::move(claims.error())});

  std::vector<std::vector<ClaimChainLink>> chains;
  for (const auto& folder : folders) {
    auto canonical = platform::canonical_path_of(folder);
    if (!canonical) {
      return unexpected(
          claim_message(fmt::format(fmt::runtime(texts::kPathError), fmt::arg("path", folder),
                                    fmt::arg("error", canonical.error().text()))));
    }
    chains.push_back(claim_chain(*canonical));
  }
  // A folder inside another requested one, or the same folder again, is covered already.
  std::vector<const std::vector<ClaimChainLink>*> kept;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const auto& own = chains[i].front().key;
    bool covered = false;
    for (std::size_t j = 0; j < chains.size() && !covered; ++j) {
      if (j == i) continue;
      const auto& other = chains[j].front().key;
      if (j < i && other == own) covered = true;
      for (std::size_t a = 1; a < chains[i].size() && !covered; ++a) {
        covered = chains[i][a].key == other;
      }
    }
    if (!covered) kept.push_back(&chains[i]);
  }
  std::map<std::string, std::string> ancestors;  // key → folder, ascending key order
  for (const auto* chain : kept) {
    for (std::size_t a = 1; a < chain->size(); ++a)
      ancestors.emplace((*chain)[a].key, (*chain)[a].folder);
  }

  // (1) Shared locks on the ancestors; every lock taken is released on the way out of a failure.
  std::vector<FolderClaim::Held> held;
  for (const auto& [key, folder] : ancestors) {
    auto outcome = claim_lock_open(*claims, key, ClaimLockKind::Shared);
    if (!outcome) return unexpected(claim_message(claim_prefixed(outcome.error().message)));
    if (std::holds_alternative<ClaimBusy>(*outcome)) {
      return unexpected(
          FolderClaimError{FolderClaimConflict{folder, claim_holder_read(*claims, key)}});
    }
    held.push_back(std::move(std::get<ClaimLocked>(*outcome).held));
  }
  // (2) Exclusive locks on the claimed folders.
  std::vector<std::string> claimed;
  for (const auto* chain : kept) {
    const auto& link = chain->front();
    auto outcome = claim_lock_open(*claims, link.key, ClaimLockKind::Exclusive);
    if (!outcome) return unexpected(claim_message(claim_prefixed(outcome.error().message)));
    if (std::holds_alternative<ClaimBusy>(*outcome)) {
      return unexpected(FolderClaimError{
          FolderClaimConflict{link.folder, claim_holder_confirmed(*claims, link.key)}});
    }
    held.push_back(std::move(std::get<ClaimLocked>(*outcome).held));
    // The holder text only names who holds the lock; a failure to write it leaves the claim. It
    // is not flushed: after a crash the lock is gone, and a text without its lock names no one.
    std::string holder_name = claim_holder_name(link.key);
    platform::ReplaceOptions replace{texts::kReplaceTag, 0600, nullptr};
    replace.durability = platform::ReplaceDurability::Unflushed;
    if (platform::replace_file_atomically(*claims, holder_name, holder, replace)) {
      held.back().holder_name = std::move(holder_name);
    }
    claimed.push_back(link.folder);
  }
  return FolderClaim(claims->path(), std::move(held), std::move(claimed));
}

FolderClaim::FolderClaim(FolderClaim&& other) noexcept
    : claims_folder_(std::move(other.claims_folder_)),
      held_(std::exchange(other.held_, {})),
      folders_(std::move(other.folders_)) {}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
  if (this != &other) {
    FolderClaim released(std::move(*this));
    claims_folder_ = std::move(other.claims_folder_);
    held_ = std::exchange(other.held_, {});
    folders_ = std::move(other.folders_);
  }
  return *this;
}

FolderClaim::~FolderClaim() {
  if (held_.empty()) return;
  auto root = platform::root_open(claims_folder_);
  if (!root) return;
  for (const auto& held : held_) {
    if (held.holder_name.empty()) continue;
    // Only while the name still leads to the locked file: a lock file replaced behind this claim
    // belongs to another holder now, and so may the holder text.
    auto named = platform::entry_identity(*root, held.lock_name);
    if (named && *named && **named == held.identity) {
      (void)platform::remove_file(*root, held.holder_name);
    }
  }
}

bool engine_claim_intact(const FolderClaim& claim) {
  auto root = platform::root_open(claim.claims_folder());
  if (!root) return false;
  for (const auto& held : claim.held()) {
    auto named = platform::entry_identity(*root, held.lock_name);
    if (!named || !*named || !(**named == held.identity)) return false;
  }
  return true;
}

Result<void, FolderClaimError> engine_claim_refresh(const ProfileContext& context,
                                                    std::optional<FolderClaim>& claim,
                                                    const std::vector<std::string>& folders,
                                                    std::string_view holder, std::string& notices) {
  if (claim) {
    // The inode, not only the name: a lock file unlinked and created again is another file.
    if (engine_claim_intact(*claim)) return {};
    notices +=
        fmt::format(fmt::runtime(texts::kClaimLockRemoved),
                    fmt::arg("pid", static_cast<std::uint32_t>(platform::current_process_id())));
    notices += '\n';
    claim.reset();
  }
  KESTROM_TRY_ASSIGN(auto fresh, engine_claim_write(context, folders, holder));
  claim.emplace(std::move(fresh));
  return {};
}

}  // namespace kestrom::host
