// A listing entry written as JSON text straight from its record: the bytes the JSON writer gives
// of the entry's tree (skill_entry_with_fingerprint), whole or in the compact form, without the
// tree. A listing writes every entry this way: building, compacting and writing a tree of some
// thirty nodes an entry took most of a warm listing's time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

// The SHA-256 of an entry's whole compact JSON text: equal digests, equal entries.
using EntryDigest = std::array<std::uint8_t, 32>;
EntryDigest entry_digest(const contracts::json::Value& entry);
EntryDigest entry_text_digest(std::string_view text);

// The SKILL.md a compact entry leaves out, appended: the folder's, joined as a path joins a
// relative name (a separator unless the folder is empty or ends with one).
void skill_file_of_folder_append(std::string& out, std::string_view folder);

// The detail texts of a compact listing, each kept once: a text's number is its place in the
// table, in the order the texts were first met.
class ListingTextTable {
 public:
  std::size_t number_of(std::string_view text);
  // The table as a JSON array; the table starts afresh.
  contracts::json::Value take();

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
  };
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
  contracts::json::Value::Array texts_;
};

// One writer per listing: it keeps the texts of the last members that neighbouring records share
// (their agents' availability, agents, scopes, sources), which most records of a library repeat.
class SkillEntryText {
 public:
  // The digest behind the entry's "fingerprint", which depends only on the record: a snapshot
  // keeps it with the record, so that a listing of records that did not change hashes nothing.
  // A record whose paths are not text has none (its entry cannot be written).
  std::optional<EntryDigest> fingerprint_of(const core::ManagedSkill& skill);
  // Appends the whole entry's text: what to_json gives of skill_entry_with_fingerprint(skill).
  // `fingerprint`, when given, is fingerprint_of(skill), kept from before.
  Result<void, HostError> whole_append(std::string& out, const core::ManagedSkill& skill,
                                       const EntryDigest* fingerprint = nullptr);
  // Appends the compact entry's text, its detail texts numbered in `texts`: what the compact
  // form of the listing writes of that entry. `content_hash`, when given, stands for the
  // record's (a shared name's hash of its folder, or null).
  Result<void, HostError> compact_append(std::string& out, const core::ManagedSkill& skill,
                                         ListingTextTable& texts,
                                         const std::optional<std::string>* content_hash,
                                         const EntryDigest* fingerprint = nullptr);

 private:
  enum class Form { Whole, Compact };
  Result<void, HostError> append(std::string& out, const core::ManagedSkill& skill, Form form,
                                 ListingTextTable* texts,
                                 const std::optional<std::string>* content_hash,
                                 const EntryDigest* fingerprint);
  // The shared members' whole texts, brought up to the record's, and the record's own texts
  // that both the entry and its fingerprint write.
  void record_texts_update(const core::ManagedSkill& skill);
  // The shared members' whole texts, brought up to the record's.
  void shared_texts_update(const core::ManagedSkill& skill);

  // The availability map, agents, scopes and sources the texts below were written of.
  std::optional<core::AgentAvailabilities> availability_of_;
  std::optional<std::set<std::string>> agents_of_;
  std::optional<core::ListingScopes> scopes_of_;
  std::optional<std::set<std::string>> sources_of_;
  std::string availability_;
  std::string agents_;
  std::string scopes_;
  std::string sources_;
  // The record's own texts used twice (in the entry and in its fingerprint), and the
  // fingerprint's input.
  std::string folder_;
  std::string locations_;
  std::string skill_file_default_;
  std::string fingerprint_input_;
};

}  // namespace kestrom::host
