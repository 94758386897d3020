/*
 * Reads an Account from JSON text through the shared json templates, handing any json::ReadError
 * back to the caller.
 */
#include "kestrom/contracts/wire/account.hpp"

namespace kestrom::contracts {

Result<Account, json::ReadError> account_from_json(std::string_view text) {
  return json::from_json<Account>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Account);

}  // namespace kestrom::contracts::json
