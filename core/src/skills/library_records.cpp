// Library record helpers: flags carried over, witnesses without identity, stored journals.
#include "kestrom/core/library/executable_flags.hpp"
#include "kestrom/core/skills.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

// Translates the public PathMatch into the detail enum; any value but Allowed becomes NotAllowed,
// so a new enumerator would land there unless it is mapped here.
std::vector<ResolvedFlag> executable_flags_carry(const std::vector<platform::SkillFile>& files,
                                                 const std::vector<SkillFileRecord>& recorded,
                                                 PathMatch path_match) {
  // The library's reading of records is this rule; it is kept in one place.
  return detail::executable_flags_from_records(files, recorded,
                                               path_match == PathMatch::Allowed
                                                   ? detail::PathMatches::Allowed
                                                   : detail::PathMatches::NotAllowed);
}

// Gives one record per entry, in the same order and with duplicates kept. The marker kNoIdentity
// fills the place of the identity, so these records tell only a path and its executable flag.
std::vector<SkillFileRecord> witnesses_without_identity(
    std::span<const std::pair<std::string, bool>> entries) {
  std::vector<SkillFileRecord> out;
  out.reserve(entries.size());
  for (const auto& [path, executable] : entries) {
    out.push_back(SkillFileRecord{path, std::string(skills_texts::kNoIdentity), executable});
  }
  return out;
}

// All or nothing: the first document that does not parse ends the call, and the records read
// before it are dropped. An empty span gives an empty list.
Result<std::vector<JournalRecord>, LibraryError> journal_documents_parse(
    std::span<const std::string> documents) {
  std::vector<JournalRecord> out;
  out.reserve(documents.size());
  for (const std::string& document : documents) {
    auto record = journal_record_from_json(document);
    // The parser's own error is kept only as display text inside an internal LibraryError, so
    // callers cannot tell parse failures apart by type.
    if (!record) return unexpected(LibraryError::internal(record.error().display()));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace kestrom::core
