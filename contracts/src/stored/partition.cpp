#include "kestrom/contracts/stored/partition.hpp"

#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/texts.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/validators.hpp"

namespace kestrom::contracts {

Partition partition_document_new(std::string_view issuer, const Account& account) {
  Partition partition;
  partition.schema = 1;
  partition.issuer = std::string(issuer);
  partition.account = account;
  partition.needs_snapshot = true;
  return partition;
}

Result<std::string, std::string> partition_document_write(const Partition& partition) {
  return detail::text_with_utf8_paths(json::to_json(partition));
}

Result<Partition, json::ReadError> partition_document_parse(std::string_view text) {
  // The record reader also takes the array form; a stored document is an object only.
  json::Reader probe(text);
  if (probe.peek_nonspace() == '[') {
    probe.fail_peek(
        json::invalid_type_message(json::describe_value(json::Value::array()),
                                   json_texts::record_expectation(json::Record<Partition>::name)));
    return unexpected(probe.error());
  }
  return json::from_json<Partition>(text);
}

bool partition_identity_matches(const Partition& partition, std::string_view issuer,
                                const std::optional<Account>& expected) {
  if (partition.schema != 1 || partition.issuer != issuer) return false;
  if (!is_uuid(partition.account.account_id) || !is_uuid(partition.account.device_id)) {
    return false;
  }
  return !expected || partition.account == *expected;
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Partition);

}  // namespace kestrom::contracts::json
