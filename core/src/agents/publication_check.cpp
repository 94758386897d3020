// The publishing code's check of a publication's title, summary, license, credit and address.
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

Result<void, SyncError> publication_metadata_check(const contracts::PublicationFields& fields) {
  if (contracts::publication_fields_valid(fields)) return {};
  return unexpected(
      SyncError::local_conflict(std::string(contracts::predicate_texts::kPublicationLimits)));
}

}  // namespace kestrom::core
