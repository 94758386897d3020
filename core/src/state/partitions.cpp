// The JSON partition documents of the state facade: a new document and the check of a stored one.
#include "kestrom/core/state.hpp"

#include "kestrom/contracts/json/record.hpp"
#include "state/texts.hpp"

namespace kestrom::core {

contracts::json::Value JsonPartitionDocuments::document_new(std::string_view,
                                                            const PartitionAccount&) const {
  return contracts::json::Value::object();
}

Result<contracts::json::Value, SyncError> JsonPartitionDocuments::bounds_check(
    std::string_view document, std::string_view, const PartitionAccount*) const {
  auto value = contracts::json::value_from_json(document);
  if (!value) {
    return unexpected(
        SyncError::recovery_required(state_texts::sync_state_unreadable(value.error().display())));
  }
  return std::move(*value);
}

}  // namespace kestrom::core
