#include "kestrom/core/agents.hpp"

namespace kestrom::core {

Result<void, SyncError> publication_metadata_check(const contracts::PublicationFields& fields) {
  if (contracts::publication_fields_valid(fields)) return {};
  return unexpected(
      SyncError::local_conflict(std::string(contracts::predicate_texts::kPublicationLimits)));
}

}  // namespace kestrom::core
