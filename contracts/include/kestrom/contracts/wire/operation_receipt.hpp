// The service's receipt of a completed mutating request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

// Stored records of hosted operations keep one, written compact in this member order.
struct OperationReceipt {
  std::string operation_id;
  std::string method;
  std::string path;
  std::int64_t status = 0;
  std::string completed_at;
  bool response_available = false;

  bool operator==(const OperationReceipt&) const = default;
};

Result<OperationReceipt, json::ReadError> operation_receipt_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<OperationReceipt> {
  static constexpr std::string_view name = "OperationReceipt";
  static constexpr auto fields = FieldTable{
      required("operationId", &OperationReceipt::operation_id),
      required("method", &OperationReceipt::method),
      required("path", &OperationReceipt::path),
      required("status", &OperationReceipt::status),
      required("completedAt", &OperationReceipt::completed_at),
      required("responseAvailable", &OperationReceipt::response_available),
  };
};
KESTROM_JSON_EXTERN_RECORD(OperationReceipt);

}  // namespace kestrom::contracts::json
