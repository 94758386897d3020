// Small records that exercise every field kind of the JSON record toolkit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/json.hpp"

namespace sample {

// Declares plain structs and then, in the toolkit's own namespace, specialises its templates to
// say how each one maps to JSON. The structs hold only data; key names, the field kind (required,
// optional or defaulted) and record-wide options sit in the matching Record, and enum texts sit in
// Enum. Fields are bound through member pointers, so a C++ member can be renamed without changing
// its JSON key. A variant gets a Tagged specialisation that names its tag key and the text of each
// alternative. Each specialisation must be visible before code that uses the template for that
// type.
enum class Reason { Manual, DeletedRemotely, DeletedFromGroup, RemovedFromGroup };
enum class Side { Left, Right };

struct Restore {
  std::filesystem::path home;
  std::map<std::string, bool> agents;
};

// Several JSON keys differ from the member names: id is "removedId", at is "removedAt", local is
// "localId" and cloud is "cloudSkillId".
struct Removal {
  std::string id;
  std::string name;
  std::filesystem::path original;
  // A vector of pairs keeps the links in order and can hold the same first path twice, which a map
  // could not.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> links;
  std::int64_t at = 0;
  std::optional<std::string> local;
  std::optional<Restore> restore;
  std::optional<std::string> cloud;
  std::optional<Reason> reason;
};

// The widths differ on purpose of range: 65536 fits count but not status, 4294967296 fits total
// but not count, and delta alone can go below zero.
struct Counters {
  std::uint16_t status = 0;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::int64_t delta = 0;
  // An empty optional stands for no side, since the enum has no value for that.
  std::optional<Side> side;
};

// Defaulted as a whole.
struct Bookkeeping {
  bool lost = false;
  std::map<std::string, std::int64_t> seen;
  // The set sorts its elements and drops repeats: inserting "b", "a", "b" leaves "a", "b".
  std::set<std::string> pending;
  std::vector<kestrom::contracts::json::Value> extra;
};

// Refuses unknown keys.
struct Approval {
  std::string id;
  std::optional<std::string> note;
};

// A value kept as its exact text, and a free value.
struct Entry {
  std::string path;
  kestrom::contracts::json::RawJson size;
  kestrom::contracts::json::Value details;
};

// Writers: key left out when empty, and a nested record with a default member value.
struct Written {
  std::string name;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  bool pinned = false;
  std::int64_t retries = 0;
  std::optional<std::string> label;
  Bookkeeping books;
};

// One field, for the singular length text.
struct Envelope {
  std::string error;
};

}  // namespace sample

namespace kestrom::contracts::json {

template <>
struct Enum<sample::Reason> {
  // The array's size comes from this list, not from the enum, so a new enumerator needs its own
  // row here.
  static constexpr std::array variants{
      variant_text(sample::Reason::Manual, "manual"),
      variant_text(sample::Reason::DeletedRemotely, "deleted_remotely"),
      variant_text(sample::Reason::DeletedFromGroup, "deleted_from_group"),
      variant_text(sample::Reason::RemovedFromGroup, "removed_from_group")};
};

template <>
struct Enum<sample::Side> {
  static constexpr std::array variants{variant_text(sample::Side::Left, "left"),
                                       variant_text(sample::Side::Right, "right")};
};

template <>
struct Record<sample::Restore> {
  static constexpr std::string_view name = "Restore";
  static constexpr auto fields = FieldTable{required("home", &sample::Restore::home),
                                            required("agents", &sample::Restore::agents)};
};

template <>
struct Record<sample::Removal> {
  static constexpr std::string_view name = "Removal";
  // local, restore, cloud and reason are all std::optional in the struct, yet only local is bound
  // as optional and the other three as defaulted. The field kind is chosen here and does not
  // follow from the C++ type.
  static constexpr auto fields = FieldTable{
      required("removedId", &sample::Removal::id),
      required("name", &sample::Removal::name),
      required("original", &sample::Removal::original),
      required("links", &sample::Removal::links),
      required("removedAt", &sample::Removal::at),
      optional("localId", &sample::Removal::local),
      defaulted("restore", &sample::Removal::restore),
      defaulted("cloudSkillId", &sample::Removal::cloud),
      defaulted("reason", &sample::Removal::reason),
  };
};

template <>
struct Record<sample::Counters> {
  static constexpr std::string_view name = "Counters";
  static constexpr auto fields = FieldTable{
      defaulted("status", &sample::Counters::status), defaulted("count", &sample::Counters::count),
      defaulted("total", &sample::Counters::total), defaulted("delta", &sample::Counters::delta),
      defaulted("side", &sample::Counters::side)};
};

template <>
struct Record<sample::Bookkeeping> {
  static constexpr std::string_view name = "Bookkeeping";
  static constexpr auto fields = FieldTable{required("lost", &sample::Bookkeeping::lost),
                                            required("seen", &sample::Bookkeeping::seen),
                                            required("pending", &sample::Bookkeeping::pending),
                                            required("extra", &sample::Bookkeeping::extra)};
  // No field above is marked defaulted; the default belongs to the record as a unit.
  static constexpr RecordOptions options{.defaulted_whole = true};
};

template <>
struct Record<sample::Approval> {
  static constexpr std::string_view name = "Approval";
  static constexpr auto fields =
      FieldTable{required("id", &sample::Approval::id), optional("note", &sample::Approval::note)};
  // With this set, a misspelt "notes" counts as an unknown key instead of passing as an absent
  // note.
  static constexpr RecordOptions options{.refuse_unknown = true};
};

template <>
struct Record<sample::Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      FieldTable{required("path", &sample::Entry::path), required("size", &sample::Entry::size),
                 required("details", &sample::Entry::details)};
};

template <>
struct Record<sample::Written> {
  static constexpr std::string_view name = "Written";
  // summary and label share a C++ type but differ in kind, and label alone of the two is marked
  // omit_when_empty. books is defaulted without that mark.
  static constexpr auto fields = FieldTable{
      required("name", &sample::Written::name),
      optional("summary", &sample::Written::summary),
      defaulted("tags", &sample::Written::tags).omit_when_empty(),
      defaulted("pinned", &sample::Written::pinned).omit_when_empty(),
      defaulted("retries", &sample::Written::retries).omit_when_empty(),
      defaulted("label", &sample::Written::label).omit_when_empty(),
      defaulted("books", &sample::Written::books),
  };
};

template <>
struct Record<sample::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = FieldTable{required("error", &sample::Envelope::error)};
};

}  // namespace kestrom::contracts::json

namespace sample {
struct CreateDir {
  std::string path;
  kestrom::contracts::json::Value detail;
};
struct Rename {
  std::string from;
  std::string to;
};
using Step = std::variant<CreateDir, Rename>;
struct Journal {
  std::string id;
  // One list mixes both alternatives and keeps their order.
  std::vector<Step> steps;
};
}  // namespace sample

namespace kestrom::contracts::json {
template <>
struct Record<sample::CreateDir> {
  static constexpr std::string_view name = "CreateDir";
  static constexpr auto fields =
      FieldTable{required("path", &sample::CreateDir::path),
                 defaulted("detail", &sample::CreateDir::detail).omit_when_empty()};
};
template <>
struct Record<sample::Rename> {
  static constexpr std::string_view name = "Rename";
  static constexpr auto fields =
      FieldTable{required("from", &sample::Rename::from), required("to", &sample::Rename::to)};
  // Set for Rename only; CreateDir declares no options.
  static constexpr RecordOptions options{.refuse_unknown = true};
};
template <>
struct Tagged<sample::Step> {
  static constexpr std::string_view name = "Step";
  static constexpr std::string_view tag = "step";
  // The texts carry no types, so they pair with the variant's alternatives by position: index 0 is
  // CreateDir, index 1 is Rename. Reordering Step or adding an alternative means changing this
  // list to match.
  static constexpr auto names = std::to_array<std::string_view>({"createDir", "rename"});
};
template <>
struct Record<sample::Journal> {
  static constexpr std::string_view name = "Journal";
  static constexpr auto fields =
      FieldTable{required("id", &sample::Journal::id), required("steps", &sample::Journal::steps)};
};
}  // namespace kestrom::contracts::json
