#include "kestrom/host/account/records.hpp"

#include <fmt/format.h>

#include "account/texts.hpp"

namespace kestrom::contracts::json {
KESTROM_JSON_INSTANTIATE_RECORD(host::Issued);
KESTROM_JSON_INSTANTIATE_RECORD(host::Identity);
KESTROM_JSON_INSTANTIATE_RECORD(host::Stored);
KESTROM_JSON_INSTANTIATE_RECORD(host::PendingRevocation);
KESTROM_JSON_INSTANTIATE_RECORD(host::Ledger);
}  // namespace kestrom::contracts::json

namespace kestrom::host {

namespace json = contracts::json;
namespace texts = account_texts;

std::string credential_store_state_message(const CredentialStoreState& state) {
  using K = CredentialStoreState::Kind;
  std::string_view form = texts::kStateFailed;
  switch (state.kind) {
    case K::Locked:
      form = texts::kStateLocked;
      break;
    case K::Unavailable:
      form = texts::kStateUnavailable;
      break;
    case K::Absent:
      form = texts::kStateAbsent;
      break;
    case K::Failed:
      break;
  }
  return fmt::format(fmt::runtime(form), state.detail);
}

std::string credential_store_state_debug(const CredentialStoreState& state) {
  static constexpr std::string_view kNames[] = {"Locked", "Unavailable", "Absent", "Failed"};
  std::string quoted;
  for (const char c : state.detail) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}(\"{}\")", kNames[static_cast<std::size_t>(state.kind)], quoted);
}

std::int64_t family_expiry_default(const contracts::Clock& clock) {
  return clock.now_seconds() + kFamilyLifetimeSeconds;
}

std::string stored_to_json(const Stored& stored) { return json::to_json(stored); }
Result<Stored, json::ReadError> stored_from_json(std::string_view bytes) {
  return json::from_json<Stored>(bytes);
}
std::string issued_to_json(const Issued& issued) { return json::to_json(issued); }
Result<Issued, json::ReadError> issued_from_json(std::string_view text) {
  return json::from_json<Issued>(text);
}
Result<Issued, json::ReadError> issued_from_value(const json::Value& value) {
  return json::from_value<Issued>(value);
}
std::string identity_to_json(const Identity& identity) { return json::to_json(identity); }
json::Value identity_to_value(const Identity& identity) { return json::to_value(identity); }
Result<Identity, json::ReadError> identity_from_value(const json::Value& value) {
  return json::from_value<Identity>(value);
}
std::string pending_revocation_to_json(const PendingRevocation& entry) {
  return json::to_json(entry);
}
std::string ledger_to_json(const Ledger& ledger) { return json::to_json(ledger); }

Result<Ledger, json::ReadError> ledger_from_json(std::string_view bytes,
                                                 const contracts::Clock& clock) {
  KESTROM_TRY_ASSIGN(Ledger ledger, json::from_json<Ledger>(bytes));
  for (PendingRevocation& entry : ledger.revocations) {
    if (!entry.family_expires_at) entry.family_expires_at = family_expiry_default(clock);
  }
  return ledger;
}

}  // namespace kestrom::host
