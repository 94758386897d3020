// The stored account records: the profile's credential record (Stored) with the token set the
// service issued (Issued) and the account's identity (Identity), the pending device revocations
// and their ledger (revocations-pending.json), and why a credential store cannot serve.
//
// Every record is written as compact JSON with its keys in declared order; readers skip unknown
// keys, refuse a repeated key, and allow only whitespace after the closing brace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::host {

// 90 days and one minute: the longest token family the host accepts, and the family expiry of a
// pending revocation that names none.
inline constexpr std::int64_t kFamilyLifetimeSeconds = 7'776'060;

enum class CredentialPhase : std::uint8_t { Ready, Consuming };

struct Issued {
  std::string account_id;
  std::string device_id;
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::int64_t expires_in = 0;
  std::string refresh_expires_at;
  std::string family_expires_at;
  std::vector<std::string> scopes;
  std::string audience;
  friend bool operator==(const Issued&, const Issued&) = default;
};

struct Identity {
  std::string account_id;
  std::string display_name;
  std::string status;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Stored {
  std::string issuer;
  std::string client_id;
  std::string account_id;
  std::string device_id;
  CredentialPhase phase = CredentialPhase::Ready;
  std::optional<Issued> credential;
  std::optional<Identity> identity;
  friend bool operator==(const Stored&, const Stored&) = default;
};

struct PendingRevocation {
  std::string issuer;
  std::string account_id;
  std::string device_id;
  std::string operation_id;
  std::optional<std::string> name;
  // Always set once read (a missing value reads as now + kFamilyLifetimeSeconds).
  std::optional<std::int64_t> family_expires_at;
  std::optional<std::int64_t> retry_at;
  std::optional<std::string> refused_by;
  friend bool operator==(const PendingRevocation&, const PendingRevocation&) = default;
};

struct Ledger {
  std::vector<PendingRevocation> revocations;
  std::optional<std::int64_t> unreadable_since;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// Why a credential store cannot serve; each variant carries its detail text.
struct CredentialStoreState {
  enum class Kind : std::uint8_t { Locked, Unavailable, Absent, Failed };
  Kind kind = Kind::Failed;
  std::string detail;
  friend bool operator==(const CredentialStoreState&, const CredentialStoreState&) = default;
};

// "secure storage is locked: {detail}", "... is unavailable: ", "no secure storage in this
// session: ", "secure storage failed: ".
std::string credential_store_state_message(const CredentialStoreState& state);
// The state's name and its detail quoted: Failed("a \"b\"").
std::string credential_store_state_debug(const CredentialStoreState& state);

// Now plus 90 days and one minute (now is 0 before 1970).
std::int64_t family_expiry_default(const contracts::Clock& clock);

std::string stored_to_json(const Stored& stored);
Result<Stored, contracts::json::ReadError> stored_from_json(std::string_view bytes);
std::string issued_to_json(const Issued& issued);
Result<Issued, contracts::json::ReadError> issued_from_json(std::string_view text);
Result<Issued, contracts::json::ReadError> issued_from_value(const contracts::json::Value& value);
std::string identity_to_json(const Identity& identity);
contracts::json::Value identity_to_value(const Identity& identity);
Result<Identity, contracts::json::ReadError> identity_from_value(
    const contracts::json::Value& value);
std::string pending_revocation_to_json(const PendingRevocation& entry);
std::string ledger_to_json(const Ledger& ledger);
// A missing familyExpiresAt takes family_expiry_default of the clock at the moment of reading.
Result<Ledger, contracts::json::ReadError> ledger_from_json(std::string_view bytes,
                                                            const contracts::Clock& clock);

}  // namespace kestrom::host

namespace kestrom::contracts::json {

template <>
struct Enum<host::CredentialPhase> {
  static constexpr std::array variants{variant_text(host::CredentialPhase::Ready, "ready"),
                                       variant_text(host::CredentialPhase::Consuming, "consuming")};
};

template <>
struct Record<host::Issued> {
  using T = host::Issued;
  static constexpr std::string_view name = "Issued";
  static constexpr auto fields = FieldTable{required("accountId", &T::account_id),
                                            required("deviceId", &T::device_id),
                                            required("accessToken", &T::access_token),
                                            required("refreshToken", &T::refresh_token),
                                            required("tokenType", &T::token_type),
                                            required("expiresIn", &T::expires_in),
                                            required("refreshExpiresAt", &T::refresh_expires_at),
                                            required("familyExpiresAt", &T::family_expires_at),
                                            required("scopes", &T::scopes),
                                            required("audience", &T::audience)};
};
KESTROM_JSON_EXTERN_RECORD(host::Issued);

template <>
struct Record<host::Identity> {
  using T = host::Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields =
      FieldTable{required("accountId", &T::account_id), required("displayName", &T::display_name),
                 required("status", &T::status)};
};
KESTROM_JSON_EXTERN_RECORD(host::Identity);

template <>
struct Record<host::Stored> {
  using T = host::Stored;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields =
      FieldTable{required("issuer", &T::issuer),        required("clientId", &T::client_id),
                 required("accountId", &T::account_id), required("deviceId", &T::device_id),
                 required("phase", &T::phase),          optional("credential", &T::credential),
                 optional("identity", &T::identity)};
};
KESTROM_JSON_EXTERN_RECORD(host::Stored);

template <>
struct Record<host::PendingRevocation> {
  using T = host::PendingRevocation;
  static constexpr std::string_view name = "PendingRevocation";
  static constexpr auto fields =
      FieldTable{required("issuer", &T::issuer),
                 required("accountId", &T::account_id),
                 required("deviceId", &T::device_id),
                 required("operationId", &T::operation_id),
                 optional("name", &T::name),
                 defaulted("familyExpiresAt", &T::family_expires_at),
                 defaulted("retryAt", &T::retry_at).omit_when_empty(),
                 defaulted("refusedBy", &T::refused_by).omit_when_empty()};
};
KESTROM_JSON_EXTERN_RECORD(host::PendingRevocation);

template <>
struct Record<host::Ledger> {
  using T = host::Ledger;
  static constexpr std::string_view name = "Ledger";
  static constexpr auto fields =
      FieldTable{required("revocations", &T::revocations),
                 defaulted("unreadableSince", &T::unreadable_since).omit_when_empty()};
};
KESTROM_JSON_EXTERN_RECORD(host::Ledger);

}  // namespace kestrom::contracts::json
