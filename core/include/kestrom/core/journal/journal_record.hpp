// The document of one file journal: what a multi-path library change has started, in order, and
// what an undo needs to take each step back. It is stored as compact JSON in `file_journals`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// One statement of a database step: numbered parameters ?1, ?2, ... bound from `params` in order.
struct Sql {
  std::string statement;
  std::vector<contracts::json::Value> params;

  friend bool operator==(const Sql&, const Sql&) = default;
};

// Builds an Sql from its statement and its parameter values in parameter order.
Sql journal_sql_new(std::string statement, std::vector<contracts::json::Value> params = {});

namespace step {

// A folder that did not exist and that the step creates.
struct CreateDir {
  std::filesystem::path path;
  friend bool operator==(const CreateDir&, const CreateDir&) = default;
};

// A tree created where nothing was; `fingerprint` is set once the tree is complete.
struct NewTree {
  std::filesystem::path path;
  std::optional<std::string> fingerprint;
  friend bool operator==(const NewTree&, const NewTree&) = default;
};

// An entry moved from `from` to `to`. `identity` is the moved entry's identity witness text, read
// before the move, so that an undo moves back only that same entry (absent in older documents).
struct Rename {
  std::filesystem::path from;
  std::filesystem::path to;
  std::optional<std::string> identity;
  friend bool operator==(const Rename&, const Rename&) = default;
};

// A file written; `backup` and `old_sha` are absent when no file was there before.
struct WriteFile {
  std::filesystem::path path;
  std::optional<std::string> backup;
  std::optional<std::string> old_sha;
  std::string new_sha;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};

// An entry of the `plugins` table of a Codex config.toml switched from `before` to `after`.
struct CodexPlugin {
  std::filesystem::path config;
  std::string selector;
  std::optional<bool> before;
  std::optional<bool> after;
  friend bool operator==(const CodexPlugin&, const CodexPlugin&) = default;
};

// A file removed after its bytes were copied to `backup` in the journal folder.
struct RemoveFile {
  std::filesystem::path path;
  std::string backup;
  std::string old_sha;
  std::optional<std::uint32_t> mode;  // always absent when this system writes it
  friend bool operator==(const RemoveFile&, const RemoveFile&) = default;
};

// An empty folder removed.
struct RemoveDir {
  std::filesystem::path path;
  std::optional<std::uint32_t> mode;  // always absent when this system writes it
  friend bool operator==(const RemoveDir&, const RemoveDir&) = default;
};

// A directory link made at `link`, holding `target`.
struct MakeLink {
  std::filesystem::path link;
  std::filesystem::path target;
  friend bool operator==(const MakeLink&, const MakeLink&) = default;
};

// A link removed that held `target`.
struct RemoveLink {
  std::filesystem::path link;
  std::filesystem::path target;
  friend bool operator==(const RemoveLink&, const RemoveLink&) = default;
};

// A link the system owns; `identity` is the link entry's identity text once it exists.
struct MakeOwnedLink {
  std::filesystem::path link;
  std::filesystem::path target;
  std::optional<std::string> identity;
  friend bool operator==(const MakeOwnedLink&, const MakeOwnedLink&) = default;
};

// A folder link at `dir` replaced by a real folder of links to the entries of `target`.
struct SplitAlias {
  std::filesystem::path dir;
  std::filesystem::path target;
  friend bool operator==(const SplitAlias&, const SplitAlias&) = default;
};

// A database change; `undo` takes it back, run in order.
struct Db {
  std::vector<Sql> undo;
  friend bool operator==(const Db&, const Db&) = default;
};

// A skill's `skills.config` entry of a Codex config.toml switched from `before` to `after`.
struct CodexEntry {
  std::filesystem::path config;
  std::filesystem::path home;
  std::filesystem::path skill;
  std::optional<bool> before;
  std::optional<bool> after;
  friend bool operator==(const CodexEntry&, const CodexEntry&) = default;
};

}  // namespace step

// The thirteen kinds, in the order of their tags.
using Step =
    std::variant<step::CreateDir, step::NewTree, step::Rename, step::WriteFile, step::CodexPlugin,
                 step::RemoveFile, step::RemoveDir, step::MakeLink, step::RemoveLink,
                 step::MakeOwnedLink, step::SplitAlias, step::Db, step::CodexEntry>;

// "createDir", "newTree", ...: the value of a step's "step" key.
std::string_view step_tag(const Step& step);

// An item that an undo moved aside into the journal's kept folder instead of removing it.
struct Kept {
  std::filesystem::path from;
  std::filesystem::path to;
  bool done = false;
  friend bool operator==(const Kept&, const Kept&) = default;
};

struct JournalRecord {
  std::string id;
  std::string title;
  std::vector<Step> steps;
  std::vector<Kept> kept;
  std::optional<std::filesystem::path> refused;
  std::optional<std::filesystem::path> resolving;
  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// The writer's refusal of a path that is not UTF-8 text.
inline constexpr std::string_view kInvalidUtf8PathMessage =
    "path contains invalid UTF-8 characters";

// Compact JSON of the document, keys in their declared order. Fails (Internal, the message above)
// only for a path that is not valid UTF-8.
Result<std::string, LibraryError> journal_record_to_json(const JournalRecord& record);

// Reads a stored document; unknown keys are skipped, "step" may stand anywhere in a step.
Result<JournalRecord, contracts::json::ReadError> journal_record_from_json(std::string_view text);

// The `kept.json` form: the kept items as a JSON array, two-space indented.
Result<std::string, LibraryError> kept_list_to_pretty_json(const std::vector<Kept>& kept);

// The paths a journal's steps name, in step order (repeats kept): for recovery listings.
std::vector<std::filesystem::path> journal_paths(const JournalRecord& record);

}  // namespace kestrom::core
