#include "kestrom/contracts/wire/operation_receipt.hpp"

namespace kestrom::contracts {

Result<OperationReceipt, json::ReadError> operation_receipt_from_json(std::string_view text) {
  return json::from_json<OperationReceipt>(text);
}

}  // namespace kestrom::contracts
