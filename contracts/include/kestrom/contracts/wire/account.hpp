// The signed-in account and this device's registration under it, as stored in sync documents.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

// Unlike every other record, its members are spelt "accountID" and "deviceID". Made by
// account_new, which holds both ids against is_uuid; reading checks only the JSON types.
struct Account {
  std::string account_id;
  std::string device_id;

  bool operator==(const Account&) const = default;
};

Result<Account, json::ReadError> account_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = FieldTable{
      required("accountID", &Account::account_id),
      required("deviceID", &Account::device_id),
  };
};
KESTROM_JSON_EXTERN_RECORD(Account);

}  // namespace kestrom::contracts::json
