// What a pull remembers between runs (`.kestrom-pull-state.json`), the lock that keeps two pulls
// off one library home, the folder names of the skills and the emptying of the staging folder.
//
// Writing the state file, through the platform's one replace:
// 1. The whole file is written under a temporary sibling of the "pull-state" tag, created
//    create-only, flushed when the write is the flushed one, so no reader ever sees a part of it.
// 2. It is renamed over the state file: a reader sees the old file or the new one.
// 3. For the flushed write the `.agents` folder is flushed, so the rename outlives a crash.
// Each write comes after the folders it describes were flushed, so a state that a crash loses
// only ever lags behind the folders (see StateDurability).
#include <fmt/format.h>

#include <optional>
#include <thread>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/replace.hpp"
#include "kestrom/platform/socket.hpp"
#include "pull/pull.hpp"
#include "pull/texts.hpp"

namespace kestrom::cli::pull {

namespace texts = pull_texts;
using contracts::json::Value;

namespace {

constexpr std::uint64_t kStateFileLimit = 64ull * 1024 * 1024;

// A missing member and one of another type look the same to the caller; an empty string counts as
// present.
std::optional<std::string> text_member(const Value& object, std::string_view name) {
  const Value* member = object.find(name);
  return member != nullptr && member->is_string() ? std::optional<std::string>(member->as_string())
                                                  : std::nullopt;
}

// Reads one entry strictly where later steps depend on it and leniently elsewhere. Without any of
// the six texts the entry is dropped; a `groupId` that is not a string means no group, and links
// that are not strings are skipped one by one.
std::optional<PullEntry> entry_from(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto kind = text_member(value, "kind");
  const auto skill_id = text_member(value, "skillId");
  const auto folder = text_member(value, "folder");
  const auto revision_id = text_member(value, "revisionId");
  const auto bundle_hash = text_member(value, "bundleHash");
  const auto tree_digest = text_member(value, "treeDigest");
  if (!kind || !skill_id || !folder || !revision_id || !bundle_hash || !tree_digest) {
    return std::nullopt;
  }
  // `path_component_check` returns something when it refuses a name. The folder comes from a file
  // on disk and is later used as a folder name, so an entry whose folder is not a plain path
  // component is dropped here.
  if (contracts::path_component_check(*folder)) return std::nullopt;
  // The initializer is positional, so it depends on the field order of `PullEntry`. Most of the
  // fields are strings, and swapping two of them would still compile.
  PullEntry entry{*bundle_hash, *folder,      std::nullopt, *kind,
                  {},           *revision_id, *skill_id,    *tree_digest};
  if (const auto group_id = text_member(value, "groupId")) entry.group_id = *group_id;
  if (const Value* links = value.find("links"); links && links->is_array()) {
    for (const Value& link : links->as_array()) {
      if (link.is_string()) entry.links.emplace_back(link.as_string());
    }
  }
  return entry;
}

// The inverse of `entry_from`: the member names must stay the same in both, or an entry written by
// one run is dropped by the next.
Value entry_value(const PullEntry& entry) {
  Value links = Value::array();
  for (const std::string& link : entry.links) links.as_array().push_back(Value::string(link));
  Value value = Value::object();
  value.set("bundleHash", Value::string(entry.bundle_hash));
  value.set("folder", Value::string(entry.folder));
  // An entry without a group still writes the member, with a default `Value`; `entry_from` takes
  // anything but a string there as no group.
  value.set("groupId", entry.group_id ? Value::string(*entry.group_id) : Value());
  value.set("kind", Value::string(entry.kind));
  value.set("links", std::move(links));
  value.set("revisionId", Value::string(entry.revision_id));
  value.set("skillId", Value::string(entry.skill_id));
  value.set("treeDigest", Value::string(entry.tree_digest));
  return value;
}

LibraryError platform_failure(const platform::PlatformError& error) {
  return core::library_error_from_platform(error);
}

}  // namespace

// Never fails outright: text that is not JSON or has another schema gives an empty state with a
// warning. Below that level damage is silent, so one bad entry costs only itself and the rest of
// its scope is kept.
PullStateRead pull_state_from_text(std::string_view text) {
  PullStateRead read;
  auto doc = contracts::json::value_from_json(text);
  if (!doc) {
    read.warning = std::string(texts::kStateNotJson);
    return read;
  }
  const Value* schema = doc->is_object() ? doc->find("schema") : nullptr;
  if (schema == nullptr || !schema->is_number() || schema->number() != "1") {
    read.warning = std::string(texts::kStateSchema);
    return read;
  }
  const Value* scopes = doc->find("scopes");
  if (scopes == nullptr || !scopes->is_object()) return read;
  for (const auto& scope : scopes->as_object()) {
    if (!scope.value.is_object()) continue;
    // The scope is created here, before its entries are judged, so it exists in the state even
    // when each of them is dropped.
    PullEntries& entries = read.state.scopes[scope.name];
    for (const auto& item : scope.value.as_object()) {
      if (auto entry = entry_from(item.value)) entries[item.name] = std::move(*entry);
    }
  }
  return read;
}

PullStateRead pull_state_read(const std::string& path) {
  auto file = platform::path_read_file_limited(path, kStateFileLimit);
  if (!file) {
    // No file is the normal case before the first pull, so it gives an empty state without a
    // warning. Other read errors also give an empty state, but the warning says why.
    if (file.error().is_not_found()) return {};
    PullStateRead read;
    read.warning = fmt::format(fmt::runtime(texts::kStateUnreadable),
                               fmt::arg("error", file.error().message()));
    return read;
  }
  return pull_state_from_text(file->bytes);
}

// Builds the text that `pull_state_from_text` reads; the schema number written here must be the
// one accepted there. Trailing newlines are cut, so the text ends with the closing brace.
std::string pull_state_text(const PullState& state) {
  Value scopes = Value::object();
  for (const auto& [scope, entries] : state.scopes) {
    Value items = Value::object();
    for (const auto& [key, entry] : entries) items.set(key, entry_value(entry));
    scopes.set(scope, std::move(items));
  }
  Value doc = Value::object();
  doc.set("schema", Value::integer(1));
  doc.set("scopes", std::move(scopes));
  std::string text = contracts::json::to_json_indented(doc);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Replaces the entries of one scope but writes the whole document. `state` must therefore already
// hold the other scopes as read from the file, or they vanish from it.
Result<void, LibraryError> pull_state_write(PullState& state, const std::string& scope,
                                            const std::string& agents_folder,
                                            const PullEntries& entries,
                                            StateDurability durability) {
  // Memory changes before the disk does: if the write fails, `state` holds the new entries while
  // the file still has the old ones.
  state.scopes[scope] = entries;
  const std::string text = pull_state_text(state);
  auto root = platform::root_open(agents_folder);
  if (!root) return unexpected(platform_failure(root.error()));
  // (1) to (3); the unflushed write skips the flushes of (1) and (3).
  const platform::ReplaceOptions options{
      .tag = texts::kStateReplaceTag,
      .mode = texts::kStateFileMode,
      .random = nullptr,
      .mode_rule = platform::ReplacedMode::Given,
      .durability = durability == StateDurability::Flushed
                        ? platform::ReplaceDurability::Flushed
                        : platform::ReplaceDurability::Unflushed};
  if (auto replaced = platform::replace_file_atomically(*root, texts::kStateFile, text, options);
      !replaced) {
    return unexpected(platform_failure(replaced.error()));
  }
  return {};
}

// Best effort: a folder that cannot be opened or listed is left alone, and failed removals are
// ignored. A name does not tell a leftover from the temporary of a write still under way, so no
// other pull may be writing in this folder meanwhile.
void pull_state_leftovers_clear(const std::string& agents_folder) {
  auto root = platform::root_open(agents_folder);
  if (!root) return;
  auto entries = platform::list_dir(*root, "");
  if (!entries) return;
  for (const platform::ListEntry& entry : *entries) {
    // The platform's temporaries, and those of the versions that wrote their own.
    const bool temporary =
        platform::replace_temporary_name_matches(entry.name, texts::kStateReplaceTag) ||
        entry.name.starts_with(texts::kStateTemporaryPrefix);
    // Only regular files go; a folder or link with a matching name stays.
    if (entry.kind == platform::EntryKind::File && temporary) {
      (void)platform::remove_file(*root, entry.name);
    }
  }
}

// Looks in the given scope first and then in all of them, so a skill pulled under another scope is
// still found. The pointer leads into `state` and may dangle once that scope's entries are
// replaced, as `pull_state_write` does.
const PullEntry* pull_state_find_entry(const PullState& state, const std::string& key,
                                       const std::string& scope) {
  if (auto own = state.scopes.find(scope); own != state.scopes.end()) {
    if (auto entry = own->second.find(key); entry != own->second.end()) return &entry->second;
  }
  for (const auto& [name, entries] : state.scopes) {
    if (auto entry = entries.find(key); entry != entries.end()) return &entry->second;
  }
  return nullptr;
}

// ---- the lock ------------------------------------------------------------------------------

LibraryError pull_create_error(std::string_view path, const platform::PlatformError& error) {
  return LibraryError::internal_beneath(
      fmt::format(fmt::runtime(texts::kCouldNotCreate), fmt::arg("path", path),
                  fmt::arg("cause", error.message())),
      error);
}

// Rewords an error only when the disk was full or read-only, naming the folder and keeping the
// first message as the cause. Errors without a storage refusal, and those about permissions, come
// back unchanged.
LibraryError pull_disk_error(std::string_view folder, LibraryError error) {
  const auto refusal = error.storage_refusal();
  if (!refusal || *refusal == platform::StorageRefusal::NotPermitted) return error;
  const std::string_view text =
      *refusal == platform::StorageRefusal::Full ? texts::kDiskFull : texts::kDiskReadOnly;
  return LibraryError::refused_by_disk(*refusal,
                                       fmt::format(fmt::runtime(text), fmt::arg("folder", folder),
                                                   fmt::arg("error", error.message())));
}

// Creates the folder first, since the lock file lives in it, then tries for the lock until the
// deadline. The locked file itself is returned, and the caller has to keep it for as long as the
// pull needs the lock.
Result<platform::LockFile, LibraryError> pull_lock_acquire(const std::string& agents_folder,
                                                           PullClock& clock) {
  if (auto created = platform::path_create_dirs(agents_folder); !created) {
    return unexpected(
        pull_disk_error(agents_folder, pull_create_error(agents_folder, created.error())));
  }
  const std::string lock_path = agents_folder + "/" + std::string(texts::kLockFile);
  auto lock_failure = [&](std::string_view text, const platform::PlatformError& error) {
    return LibraryError::internal(fmt::format(fmt::runtime(text), fmt::arg("path", lock_path),
                                              fmt::arg("cause", error.message())));
  };
  auto root = platform::root_open(agents_folder);
  if (!root) return unexpected(lock_failure(texts::kCouldNotOpenLock, root.error()));
  auto file = platform::lock_file_open(*root, texts::kLockFile);
  if (!file) return unexpected(lock_failure(texts::kCouldNotOpenLock, file.error()));
  constexpr std::chrono::milliseconds kWait{15'000};
  constexpr std::chrono::milliseconds kRetry{25};
  const auto deadline = clock.now() + kWait;
  for (;;) {
    // Two different failures: an error means that locking itself did not work and ends the wait at
    // once, while a false value means that another holder has the lock and the loop tries again.
    auto taken = platform::lock_try_exclusive(*file);
    if (!taken) return unexpected(lock_failure(texts::kCouldNotLock, taken.error()));
    if (*taken) return std::move(*file);
    // Checked after the try, so the lock is tried at least once and once more at the deadline. On
    // the logged clock, where only the pauses move time, a lock that stays held gives 15000 / 25 =
    // 600 pauses and 601 tries.
    if (clock.now() >= deadline) {
      return unexpected(LibraryError::busy(std::string(texts::kLockBusy)));
    }
    clock.sleep(kRetry);
  }
}

// ---- folder names --------------------------------------------------------------------------

namespace {

// Folds ASCII letters only and leaves other bytes as they are. "Notes" and "notes" thus count as
// one folder name, as they do on a file system that ignores case, while accented capitals stay
// distinct from their small forms.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view without_trailing_dashes(std::string_view text) {
  while (!text.empty() && text.back() == '-') text.remove_suffix(1);
  return text;
}

// Judges by the lead byte alone. A byte that cannot start a character counts as length 1, so a
// loop that adds the result always moves forward.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

// Joins base and suffix with a dash, cutting the base so that the name stays within 64 bytes. With
// the suffix "a1b2c3", 7 bytes are used and 57 are left, so a base of 60 ASCII letters is cut to
// 57 and the name is exactly 64 long.
std::string pull_folder_name_with_suffix(std::string_view base, std::string_view suffix) {
  const std::size_t used = suffix.size() + 1;
  // The test keeps the unsigned subtraction from wrapping round to a huge budget when the suffix
  // is long.
  const std::size_t budget = used >= 64 ? 0 : 64 - used;
  std::size_t end = 0;
  while (end < base.size()) {
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(base[end]));
    // Cuts between characters, never inside one: with a budget of 57, a base of three-byte
    // characters keeps 19 of them. A sequence that runs past the end of the base is left out.
    if (end + length > budget || end + length > base.size()) break;
    end += length;
  }
  // Dashes at the cut are dropped so that "notes--" with "2" gives "notes-2". If nothing is left,
  // as with a base of dashes, the name becomes "skill-2".
  const std::string_view copy = without_trailing_dashes(base.substr(0, end));
  std::string name =
      copy.empty() ? fmt::format("skill-{}", suffix) : fmt::format("{}-{}", copy, suffix);
  if (contracts::path_component_check(name)) name = fmt::format("skill-{}", suffix);
  return name;
}

// On entry `install_name` is the wanted name; on return it is the folder to use. Remembered
// folders are claimed in a first pass, so that a new skill earlier in the list cannot take the
// folder of one already installed. In the second pass the order of `items` decides who gets the
// plain name.
void pull_folders_assign(std::vector<PullItem>& items, const PullState& state,
                         const std::string& scope) {
  // The staging folder's name, inside the skills folder, is no skill's.
  std::set<std::string> taken = {ascii_lower(texts::kTemporaryFolder)};
  std::vector<bool> placed(items.size(), false);
  const PullEntries* earlier = nullptr;
  if (auto found = state.scopes.find(scope); found != state.scopes.end()) earlier = &found->second;
  // 1. Folders that an earlier pull of this scope gave keep their names.
  for (std::size_t i = 0; earlier != nullptr && i < items.size(); ++i) {
    PullItem& item = items[i];
    auto entry = earlier->find(item.key);
    if (entry == earlier->end()) continue;
    const std::string& folder = entry->second.folder;
    const std::string stem = std::string(without_trailing_dashes(item.install_name)) + "-";
    // An earlier folder is kept only if it still belongs to the wanted name: for "notes", both
    // "notes" and "notes-3f2a91" fit. After a rename to "memo" neither does, and the skill gets a
    // new folder in the second pass.
    const bool fits = folder == item.install_name || folder.starts_with(stem);
    // The recorded folder is checked again because it comes from the state. The `taken` test
    // covers two entries that record the same folder: the first item keeps it and the second is
    // named anew.
    if (contracts::path_component_check(folder) || !fits || taken.contains(ascii_lower(folder))) {
      continue;
    }
    taken.insert(ascii_lower(folder));
    item.install_name = folder;
    placed[i] = true;
  }
  // 2. The rest take their name, else a suffix of their id's digits, else a number.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (placed[i]) continue;
    PullItem& item = items[i];
    const std::string name = item.install_name;
    // `insert` tests and claims in one step; a free name is kept as it is.
    if (taken.insert(ascii_lower(name)).second) continue;
    std::string digits;
    for (const char c : item.skill_id) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits += c;
    }
    std::optional<std::string> chosen;
    // Longer pieces are tried only while the shorter ones are taken: for an id starting
    // "3f2a91bc-04de", the suffixes are "3f2a91", "3f2a91bc" and "3f2a91bc04de". `substr` stops at
    // the end of a shorter id, and an id without hex digits goes straight to the numbers.
    for (const std::size_t length : {6, 8, 12}) {
      if (digits.empty()) break;
      std::string candidate = pull_folder_name_with_suffix(name, digits.substr(0, length));
      if (taken.insert(ascii_lower(candidate)).second) {
        chosen = std::move(candidate);
        break;
      }
    }
    // Starts at 2, since the skill that holds the plain name is in effect the first. It is skipped
    // when the digits already gave a name.
    for (int n = 2; !chosen && n <= 9999; ++n) {
      std::string candidate = pull_folder_name_with_suffix(name, std::to_string(n));
      if (taken.insert(ascii_lower(candidate)).second) chosen = std::move(candidate);
    }
    item.install_name = chosen ? *chosen : pull_folder_name_with_suffix(name, "dup");
  }
}

// Empties the folder but keeps the folder itself, as far as it can: errors are ignored. Names that
// are not valid UTF-8 are passed over, and whatever is not a directory, links included, goes
// through `remove_file`.
void pull_tmp_clear(const platform::RootHandle& temporary_root) {
  auto entries = platform::list_dir(temporary_root, "");
  if (!entries) return;
  for (const platform::ListEntry& entry : *entries) {
    if (!contracts::is_valid_utf8(entry.name)) continue;
    if (entry.kind == platform::EntryKind::Directory) {
      (void)platform::remove_tree(temporary_root, entry.name);
    } else {
      (void)platform::remove_file(temporary_root, entry.name);
    }
  }
}

}  // namespace kestrom::cli::pull
