/*
 * Reads an OperationReceipt from JSON text through the shared json templates, with failures
 * returned as a json::ReadError.
 */
#include "kestrom/contracts/wire/operation_receipt.hpp"

namespace kestrom::contracts {

Result<OperationReceipt, json::ReadError> operation_receipt_from_json(std::string_view text) {
  return json::from_json<OperationReceipt>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(OperationReceipt);

}  // namespace kestrom::contracts::json
