// Engine runtimes of a profile: runtime/selection.json, runtime/formats.json and the installed
// engine copies in runtime/engines/<hex>/kestrom.
//
// Order of an engine install:
//  1. The copy is written create-only into a fresh staging folder ".incoming-<pid>-<random>" and
//     flushed, hashing the bytes as they are copied.
//  2. Its write bits are cleared (mode 0555: it must stay executable).
//  3. The staging folder is renamed to the folder named by the digest, never over an existing
//     one; an existing folder is used only when its copy has the promised digest.
#include <fmt/format.h>

#include "files.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/paths.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/replace.hpp"
#include "kestrom/platform/socket.hpp"
#include "texts.hpp"

namespace kestrom::host {
namespace {

using contracts::json::Value;
namespace texts = profile_texts;

// 1048576 bytes, the limit for reading selection.json and formats.json.
constexpr std::uint64_t kRuntimeFileLimit = 1 << 20;
// An engine executable is read whole; nothing that large is an engine.
constexpr std::uint64_t kEngineFileLimit = 1ULL << 30;
// Leads every runtime id this code builds. Engine folders are named by the part after it, so the
// name on disk holds just the 64 hex digits.
constexpr std::string_view kRuntimeIdPrefix = "sha256:";

std::string runtime_folder_of(std::string_view profile_folder) {
  return detail::profile_path_join(profile_folder, texts::kRuntimeFolder);
}

// An id is the 7 character prefix and 64 lower-case hex digits, 71 characters in all. Ids are
// compared as plain text, so an upper-case spelling of the same digest is refused rather than
// treated as a different engine.
bool runtime_id_valid(std::string_view id) {
  if (id.size() != kRuntimeIdPrefix.size() + 64 || !id.starts_with(kRuntimeIdPrefix)) return false;
  for (char c : id.substr(kRuntimeIdPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Opens the parent folder and reads the file by name inside it. The install needs the bytes in
// memory because it writes and hashes the same buffer; where only the digest matters,
// engine_file_digest reads without keeping them.
Result<std::string, platform::PlatformError> engine_bytes_read(std::string_view path) {
  const auto [parent, name] = detail::profile_path_split(path);
  KESTROM_TRY_ASSIGN(auto root, platform::root_open(parent));
  KESTROM_TRY_ASSIGN(auto read, platform::read_file_limited(root, name, kEngineFileLimit));
  return std::move(read.bytes);
}

std::string runtime_id_of_bytes(std::string_view bytes) {
  return std::string(kRuntimeIdPrefix) + contracts::sha256_hex(bytes);
}

std::string selection_unreadable(std::string_view path) {
  return fmt::format(fmt::runtime(texts::kSelectionUnreadable), fmt::arg("path", path));
}

// Eight random bytes become 16 hex digits. The width of two keeps leading zeros, so byte 10 gives
// "0a" and the length is fixed.
std::string random_hex16(contracts::RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<void, ProfileError> runtime_folder_create(std::string_view folder) {
  if (auto made = detail::profile_folder_create_all(folder); !made) {
    return unexpected(ProfileError::failed(detail::profile_path_error(folder, made.error())));
  }
  return {};
}

// Strict reading of selection.json: any field with a wrong shape makes the whole file unreadable,
// and no partial selection is returned. The path serves only the message. A success always holds a
// value; the optional matches the result of runtime_selection_load, where empty means no file.
Result<std::optional<RuntimeSelection>, ProfileError> selection_from_text(std::string_view path,
                                                                          std::string_view text) {
  auto value = contracts::json::value_from_json(text);
  auto unreadable = [&] { return unexpected(ProfileError::failed(selection_unreadable(path))); };
  if (!value || !value->is_object()) return unreadable();
  RuntimeSelection selection;
  const Value* schema = value->find("schema");
  if (!schema || schema->as_u64() != std::optional<std::uint64_t>(1)) return unreadable();
  // May be missing, in which case the default of RuntimeSelection stands; a value that is not a
  // boolean is an error.
  if (const Value* follow = value->find("followInstalled")) {
    if (!follow->is_bool()) return unreadable();
    selection.follow_installed = follow->as_bool();
  }
  if (const Value* previous = value->find("previous"); previous && !previous->is_null()) {
    // Missing or null means there is no earlier engine. A record that is present but malformed is
    // refused, so damage is not taken for "no previous engine".
    selection.previous = engine_record_from_json(*previous);
    if (!selection.previous) return unreadable();
  }
  const Value* generation = value->find("generation");
  const auto g = generation ? generation->as_u64() : std::nullopt;
  // Zero is refused because runtime_selection_write uses generation 0 to mean that no selection
  // exists; a stored zero could not be told apart from that.
  if (!g || *g == 0) return unreadable();
  selection.generation = *g;
  // The selected engine's fields sit at the top level of the document, beside "generation", while
  // the previous engine is a nested object. The same parser serves both.
  auto selected = engine_record_from_json(*value);
  if (!selected) return unreadable();
  selection.selected = std::move(*selected);
  const Value* at = value->find("selectedAt");
  const auto seconds = at ? at->as_i64() : std::nullopt;
  if (!seconds) return unreadable();
  selection.selected_at = *seconds;
  return std::optional<RuntimeSelection>(std::move(selection));
}

}  // namespace

// Gives the digest as a runtime id, prefix included, so the result can be compared directly with
// EngineRecord::runtime_id.
Result<std::string, ProfileError> engine_file_digest(std::string_view path) {
  // Digested as it is read: an engine is tens of megabytes, never held whole.
  const auto [parent, name] = detail::profile_path_split(path);
  auto root = platform::root_open(parent);
  if (!root) return unexpected(ProfileError::failed(root.error().message()));
  auto digest = platform::file_digest_limited(*root, name, kEngineFileLimit);
  if (!digest) return unexpected(ProfileError::failed(digest.error().message()));
  return std::string(kRuntimeIdPrefix) + digest->sha256;
}

namespace {

// One line: the format, the stamp's five numbers and the runtime id.
constexpr std::string_view kRememberedFormat = "1";
// One second in nanoseconds: how old a file's last change must be before its digest is remembered.
// File times can be coarse, so a second change soon after the first could leave the stamp as it
// was.
constexpr std::int64_t kRememberAfterNanos = 1000000000;

// The text that must match before a remembered digest is used. It ends in a space, and the id and
// a newline follow: "1 3 77 4096 500 500 sha256:...". A change of file, size or time changes the
// head, and a new format number turns older lines into misses.
std::string remembered_head(const platform::FileStamp& stamp) {
  return fmt::format("{} {} {} {} {} {} ", kRememberedFormat, stamp.volume, stamp.file_id,
                     stamp.size, stamp.modified_ns, stamp.changed_ns);
}

// Named by a hash of the path as given, so two spellings of one path have separate cache files. If
// two paths share a hash, the stamp in the line still decides whether the digest belongs to the
// file.
std::string remembered_name(std::string_view path) {
  return fmt::format(fmt::runtime(texts::kRememberedDigestFile),
                     fmt::arg("hash", platform::fnv1a64_hex(path)));
}

}  // namespace

// The same answer as engine_file_digest, but an unchanged file is not hashed again. It compares
// the file's present stamp with the one stored beside the digest; on any mismatch it hashes the
// file and may store a new line.
Result<std::string, ProfileError> engine_file_digest_remembered(std::string_view path,
                                                                std::string_view cache_folder,
                                                                const contracts::Clock& clock) {
  const auto [parent, name] = detail::profile_path_split(path);
  auto root = platform::root_open(parent);
  if (!root) return unexpected(ProfileError::failed(root.error().message()));
  // Failure to open the cache folder is not an error: both uses below test it, and the digest is
  // then computed without being stored.
  auto cache = platform::root_open(cache_folder);
  const std::string cache_name = remembered_name(path);
  if (cache) {
    auto stamp = platform::file_stamp(*root, name);
    // A line holds a 71 character id, a newline and a few numbers, so 256 bytes is enough for it.
    // A failed read counts as a miss.
    auto kept = platform::read_file_limited(*cache, cache_name, 256);
    if (stamp && *stamp && kept) {
      const std::string head = remembered_head(**stamp);
      const std::string_view line = kept->bytes;
      // The id is checked whole, so a torn or foreign file is only a miss.
      if (line.starts_with(head) && line.ends_with('\n')) {
        // The subtraction cannot go below zero: the head ends in a space and the line in a
        // newline, so a line that passes both tests is at least one character longer than the
        // head.
        const std::string_view id = line.substr(head.size(), line.size() - head.size() - 1);
        if (runtime_id_valid(id)) return std::string(id);
      }
    }
  }
  // Taken before hashing begins, in milliseconds turned into nanoseconds to match the stamp. Taken
  // afterwards, the time spent hashing a large engine would make a fresh change look old enough.
  const std::int64_t started_ns = clock.now_millis() * 1000000;
  auto digest = platform::file_digest_stamped_limited(*root, name, kEngineFileLimit);
  if (!digest) return unexpected(ProfileError::failed(digest.error().message()));
  std::string id = std::string(kRuntimeIdPrefix) + digest->digest.sha256;
  // Uses the stamp that came with this digest, not the one looked up above. With a change at 10.0
  // s, a digest started at 10.4 s is returned but not stored, and one started at 11.5 s is stored.
  if (cache && digest->stamp && digest->stamp->changed_ns + kRememberAfterNanos < started_ns) {
    // Unflushed: a cache lost in a crash is only read again; a torn one is a miss above.
    platform::ReplaceOptions options;
    options.tag = texts::kRememberedDigestTag;
    options.durability = platform::ReplaceDurability::Unflushed;
    (void)platform::replace_file_atomically(*cache, cache_name,
                                            remembered_head(*digest->stamp) + id + "\n", options);
  }
  // The result of the cache write is ignored, so a full or read-only cache folder costs speed and
  // not the answer.
  return id;
}

// Returns empty on any flaw and leaves the wording to the caller, since it serves both the
// selected and the previous engine. A record needs a well-formed id and an absolute path; whether
// the file exists or matches the id is left to selected_engine_verify.
std::optional<EngineRecord> engine_record_from_json(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const Value* id = value.find("runtimeId");
  const Value* executable = value.find("executable");
  if (!id || !id->is_string() || !runtime_id_valid(id->as_string())) return std::nullopt;
  if (!executable || !executable->is_string() ||
      !detail::profile_path_is_absolute(executable->as_string())) {
    return std::nullopt;
  }
  // Kept as whatever JSON it is, without checks, and null when missing, so it survives a read and
  // rewrite.
  const Value* build = value.find("build");
  return EngineRecord{std::string(id->as_string()), std::string(executable->as_string()),
                      build ? *build : Value()};
}

Value engine_record_to_json(const EngineRecord& record) {
  return Value::object({{"build", record.build},
                        {"executable", Value::string(record.executable)},
                        {"runtimeId", Value::string(record.runtime_id)}});
}

Value runtime_selection_to_json(const RuntimeSelection& selection) {
  // Starts from the engine's own object and adds the selection's fields to it, which gives the
  // flat layout that selection_from_text expects.
  Value out = engine_record_to_json(selection.selected);
  out.set("followInstalled", Value::boolean(selection.follow_installed));
  out.set("generation", Value::unsigned_integer(selection.generation));
  out.set("previous", selection.previous ? engine_record_to_json(*selection.previous) : Value());
  out.set("schema", Value::integer(1));
  out.set("selectedAt", Value::integer(selection.selected_at));
  return out;
}

// Empty means no selection was ever written, which is a normal state; a file that exists but
// cannot be read or parsed is an error, so damage does not look like "nothing selected".
Result<std::optional<RuntimeSelection>, ProfileError> runtime_selection_load(
    std::string_view profile_folder) {
  const std::string path =
      detail::profile_path_join(runtime_folder_of(profile_folder), texts::kSelectionFile);
  auto bytes = detail::profile_file_read_bytes(path, kRuntimeFileLimit);
  if (!bytes)
    return unexpected(ProfileError::failed(detail::profile_path_error(path, bytes.error())));
  if (!*bytes) return std::optional<RuntimeSelection>();
  return selection_from_text(path, **bytes);
}

std::optional<std::uint64_t> selection_generation(const std::optional<RuntimeSelection>& s) {
  if (!s) return std::nullopt;
  return s->generation;
}

// Changes the selection only if it is still the one the caller last saw, named by its generation.
// With 4 stored and 4 expected, the new file has 5; with 5 stored and 4 expected, the result is
// GenerationMismatch holding 5, and nothing is written.
Result<RuntimeSelection, SelectionWriteError> runtime_selection_write(
    std::string_view profile_folder, std::uint64_t expected_generation, const EngineRecord& engine,
    FollowInstalled follow, const contracts::Clock& clock) {
  auto message = [](ProfileError error) { return SelectionWriteError(std::move(error)); };
  auto current = runtime_selection_load(profile_folder);
  if (!current) return unexpected(message(current.error()));
  // A missing file counts as generation 0, so the first selection is written with 0 expected and
  // becomes generation 1.
  const std::uint64_t generation = selection_generation(*current).value_or(0);
  if (generation != expected_generation) {
    return unexpected(SelectionWriteError(GenerationMismatch{generation}));
  }
  const bool following = follow == FollowInstalled::Yes;
  // Asking for what is already selected returns the stored selection and keeps its generation and
  // time, so repeating a request does not make other callers' generation stale. It comes after the
  // generation check: a caller with an old number is refused even here.
  if (*current && (*current)->selected.runtime_id == engine.runtime_id &&
      (*current)->follow_installed == following) {
    return **current;
  }
  RuntimeSelection next;
  next.selected = engine;
  // Only one step back is kept; the engine that was previous until now drops out of the file.
  if (*current) next.previous = (*current)->selected;
  next.generation = expected_generation + 1;
  next.selected_at = clock.now_seconds();
  next.follow_installed = following;
  const std::string folder = runtime_folder_of(profile_folder);
  if (auto made = runtime_folder_create(folder); !made) return unexpected(message(made.error()));
  auto written =
      json_file_replace(detail::profile_path_join(folder, texts::kSelectionFile),
                        contracts::json::to_json_indented(runtime_selection_to_json(next)));
  if (!written) return unexpected(message(written.error()));
  return next;
}

// What formats.json itself holds, or an empty set when there is no file. A single entry that is no
// string makes the file unreadable, so a format is not quietly left out of the answer.
Result<std::set<std::string>, ProfileError> recorded_formats_read(std::string_view profile_folder) {
  const std::string path =
      detail::profile_path_join(runtime_folder_of(profile_folder), texts::kFormatsFile);
  auto bytes = detail::profile_file_read_bytes(path, kRuntimeFileLimit);
  if (!bytes)
    return unexpected(ProfileError::failed(detail::profile_path_error(path, bytes.error())));
  std::set<std::string> formats;
  if (!*bytes) return formats;
  auto unreadable = [&] {
    return unexpected(ProfileError::failed(
        fmt::format(fmt::runtime(texts::kFormatsUnreadable), fmt::arg("path", path))));
  };
  auto value = contracts::json::value_from_json(**bytes);
  if (!value || !value->is_object()) return unreadable();
  const Value* schema = value->find("schema");
  const Value* list = value->find("formats");
  if (!schema || schema->as_u64() != std::optional<std::uint64_t>(1)) return unreadable();
  if (!list || !list->is_array()) return unreadable();
  for (const auto& tag : list->as_array()) {
    if (!tag.is_string()) return unreadable();
    // The set merges repeated tags and keeps them sorted.
    formats.emplace(tag.as_string());
  }
  return formats;
}

// Adds the format of profile.json to the recorded tags. A profile.json without a "format" key adds
// "profile.1", and a missing one adds nothing. The addition is in the result only and is not
// written back.
Result<std::set<std::string>, ProfileError> recorded_formats_load(std::string_view profile_folder) {
  KESTROM_TRY_ASSIGN(auto formats, recorded_formats_read(profile_folder));
  KESTROM_TRY_ASSIGN(auto header, profile_format_read(profile_folder));
  if (header) formats.insert(fmt::format("profile.{}", *header));
  return formats;
}

Result<void, ProfileError> recorded_formats_record(std::string_view profile_folder,
                                                   const std::vector<std::string>& tags) {
  // Uses the plain read and not recorded_formats_load, so the tag derived from profile.json is not
  // stored and cannot go stale in the file.
  KESTROM_TRY_ASSIGN(auto formats, recorded_formats_read(profile_folder));
  const std::size_t before = formats.size();
  // Tags are only added, so formats recorded earlier stay. With "a" stored, recording "a" and "b"
  // grows the set from 1 to 2 and leads to a write; recording "a" again does not.
  formats.insert(tags.begin(), tags.end());
  const std::string folder = runtime_folder_of(profile_folder);
  const std::string path = detail::profile_path_join(folder, texts::kFormatsFile);
  // It runs at every start: write only when the set grew, or when the file is still missing.
  if (tags.empty() || formats.size() == before) {
    auto existing = detail::profile_file_read_bytes(path, kRuntimeFileLimit);
    if (existing && *existing) return {};
  }
  KESTROM_TRY(runtime_folder_create(folder));
  Value::Array list;
  // Written in the set's sorted order, so equal sets give equal text whatever order the tags
  // arrived in.
  for (const auto& tag : formats) list.push_back(Value::string(tag));
  const Value document =
      Value::object({{"formats", Value::array(std::move(list))}, {"schema", Value::integer(1)}});
  return json_file_replace(path, contracts::json::to_json_indented(document));
}

// Puts a copy of the executable under a folder named by its digest and returns the record for it,
// without selecting it; runtime_selection_write does that. Installing the same bytes again returns
// the same id and path, after checking the copy already there.
Result<EngineRecord, ProfileError> engine_install_into_runtime(std::string_view profile_folder,
                                                               std::string_view source_executable,
                                                               contracts::RandomSource& random) {
  const std::string engines =
      detail::profile_path_join(runtime_folder_of(profile_folder), texts::kEnginesFolder);
  KESTROM_TRY(runtime_folder_create(engines));
  auto root = platform::root_open(engines);
  if (!root)
    return unexpected(ProfileError::failed(detail::profile_path_error(engines, root.error())));
  // The process id and 16 random hex digits keep two installs, in one process or in several, out
  // of each other's staging folder. It lies inside the engines folder, so the later rename stays
  // within one parent.
  const std::string staging =
      fmt::format("{}{}-{}", texts::kStagingPrefix,
                  static_cast<std::uint32_t>(platform::current_process_id()), random_hex16(random));
  const std::string staging_path = detail::profile_path_join(engines, staging);
  if (auto made = platform::create_dir(*root, staging); !made) {
    return unexpected(ProfileError::failed(detail::profile_path_error(staging_path, made.error())));
  }
  // Run on each failure after the folder is made, and also when an existing copy is used. Its own
  // failure is ignored so that it does not hide the error being returned.
  auto discard_staging = [&] { (void)platform::remove_tree(*root, staging); };
  // Relative to the opened engines folder, unlike staging_path, which is a full path used in
  // messages.
  const std::string staged_file = detail::profile_path_join(staging, texts::kEngineFile);

  // (1) The copy, hashed from the very bytes that are written.
  auto bytes = engine_bytes_read(source_executable);
  if (!bytes) {
    discard_staging();
    return unexpected(
        ProfileError::failed(detail::profile_path_error(source_executable, bytes.error())));
  }
  if (auto written =
          platform::write_new_file_mode(*root, staged_file, *bytes, platform::ExecutableBit::On);
      !written) {
    discard_staging();
    return unexpected(
        ProfileError::failed(detail::profile_path_error(source_executable, written.error())));
  }
  // (2) Read-only, still executable.
  if (auto sealed = platform::set_read_only(*root, staged_file); !sealed) {
    discard_staging();
    return unexpected(ProfileError::failed(sealed.error().message()));
  }
  // Computed from the buffer that was written and not by reading the source again, so a source
  // that changes in the meantime cannot give an id that differs from the copy.
  const std::string runtime_id = runtime_id_of_bytes(*bytes);
  const std::string final_name = runtime_id.substr(kRuntimeIdPrefix.size());
  const std::string final_path = detail::profile_path_join(engines, final_name);
  const std::string final_file = detail::profile_path_join(final_path, texts::kEngineFile);

  // (3) Never over an existing folder: a second install of the same bytes checks the first.
  auto present = platform::entry_stat(*root, final_name);
  // A failed look-up is treated like an absent folder: the rename is tried, and its outcome
  // decides.
  if (!present || !*present) {
    auto moved = platform::rename_entry(*root, staging, final_name, platform::RenameMode::Move);
    if (moved) {
      (void)platform::flush_dir(*root, "");
      return EngineRecord{runtime_id, final_file, Value()};
    }
    // The rename failed. If the final folder exists now, another install of the same bytes may
    // have finished between the look-up and the rename, so its copy is checked below; if it does
    // not exist, the rename's own error is reported.
    if (!platform::entry_stat(*root, final_name).value_or(std::nullopt)) {
      discard_staging();
      return unexpected(
          ProfileError::failed(detail::profile_path_error(final_path, moved.error())));
    }
  }
  discard_staging();
  // The folder's name alone proves nothing about its content, so the copy inside is hashed again.
  // A missing, unreadable or altered copy is an error; it is neither repaired nor replaced here.
  auto existing = engine_file_digest(final_file);
  if (!existing || *existing != runtime_id) {
    return unexpected(ProfileError::failed(
        fmt::format(fmt::runtime(texts::kEngineFolderBroken), fmt::arg("folder", final_path))));
  }
  return EngineRecord{runtime_id, final_file, Value()};
}

// Hashes the executable again in full, without the remembered digests, and returns its path only
// if it still matches the recorded id. Any failure to read it is worded as a missing engine, and
// different content as a changed one.
Result<std::string, ProfileError> selected_engine_verify(const EngineRecord& record) {
  auto digest = engine_file_digest(record.executable);
  if (!digest) {
    return unexpected(ProfileError::failed(fmt::format(fmt::runtime(texts::kSelectedEngineMissing),
                                                       fmt::arg("id", record.runtime_id),
                                                       fmt::arg("executable", record.executable))));
  }
  if (*digest != record.runtime_id) {
    return unexpected(ProfileError::failed(fmt::format(fmt::runtime(texts::kSelectedEngineChanged),
                                                       fmt::arg("id", record.runtime_id),
                                                       fmt::arg("executable", record.executable))));
  }
  return record.executable;
}

// The default is used only when no selection file exists, and is returned as given, there being no
// recorded digest to compare it with. An unreadable selection or an engine that fails its check is
// an error and does not fall back to the default, so a different engine is not started unnoticed.
Result<std::string, ProfileError> selected_engine_for_connect(std::string_view profile_folder,
                                                              std::string_view default_executable) {
  KESTROM_TRY_ASSIGN(auto selection, runtime_selection_load(profile_folder));
  if (!selection) return std::string(default_executable);
  return selected_engine_verify(selection->selected);
}

}  // namespace kestrom::host
