/*
 * Turns a FileIdentity into one line of text and back. The text has four or five fields joined by
 * colons, with "-" for a missing time or fourth field, as in "1f:2a:-:-". Numbers are hexadecimal
 * except the time, which is decimal seconds, a dot and nanoseconds. Parsing accepts more than
 * formatting writes, such as uppercase digits, a leading plus or extra zeros, so different texts
 * can give equal identities.
 */
#include "kestrom/platform/identity.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

namespace kestrom::platform {
namespace {

std::string hex(Uint128 value, int min_digits) {
  // 128 bits need at most 32 digits. They are collected lowest first and copied out in reverse.
  char buf[33];
  int n = 0;
  // Runs at least once, so zero gives "0" rather than an empty field, which parse_hex would
  // refuse.
  do {
    buf[n++] = "0123456789abcdef"[static_cast<unsigned>(value & 0xf)];
    value >>= 4;
  } while (value != 0);
  std::string out;
  for (int i = n; i < min_digits; ++i) out += '0';
  while (n > 0) out += buf[--n];
  return out;
}

// One or more hexadecimal digits, optionally after a single '+', fitting in `bits`.
std::optional<Uint128> parse_hex(std::string_view text, int bits) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Shifting a 128-bit value by 128 is undefined, hence the separate case.
  const Uint128 max = bits == 128 ? ~Uint128{0} : ((Uint128{1} << bits) - 1);
  Uint128 value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Checked before the shift so that no high digit is lost: with 64 bits, sixteen f digits pass
    // and a seventeenth digit is refused. Leading zeros never trip it.
    if (value > (max >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Refuses a second sign, which from_chars could otherwise take: "+-5" arrives here as "-5" and
  // fails.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude with the sign in front so the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string file_identity_format(const FileIdentity& identity) {
  std::string out = hex(identity.volume, 1);
  out += ':';
  out += hex(identity.file_id, 1);
  out += ':';
  if (identity.time) {
    out += std::to_string(identity.time->seconds);
    char nanos[16];
    // The padding keeps nine digits, so 5 nanoseconds is ".000000005"; parsing reads those digits
    // as a whole number and gets 5 back.
    std::snprintf(nanos, sizeof nanos, ".%09u", static_cast<unsigned>(identity.time->nanoseconds));
    out += nanos;
  } else {
    out += '-';
  }
  out += ':';
  out += identity.fourth ? hex(*identity.fourth, 1) : std::string("-");
  // Left out entirely when absent, so a four-field text means no fifth value, while a present zero
  // is written as 32 zeros.
  if (identity.fifth) {
    out += ':';
    out += hex(*identity.fifth, 32);
  }
  return out;
}

std::optional<FileIdentity> file_identity_parse(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Empty text yields one empty part and fails here. A colon after the fourth field yields an
  // empty fifth part, which parse_hex refuses.
  if (parts.size() < 4 || parts.size() > 5) return std::nullopt;

  FileIdentity identity;
  auto volume = parse_hex(parts[0], 64);
  auto file_id = parse_hex(parts[1], 128);
  if (!volume || !file_id) return std::nullopt;
  identity.volume = static_cast<std::uint64_t>(*volume);
  identity.file_id = *file_id;

  if (parts[2] != "-") {
    std::size_t dot = parts[2].find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto seconds = parse_decimal<std::int64_t>(parts[2].substr(0, dot), true);
    auto nanos = parse_decimal<std::uint32_t>(parts[2].substr(dot + 1), false);
    if (!seconds || !nanos) return std::nullopt;
    identity.time = IdentityTime{*seconds, *nanos};
  }
  if (parts[3] != "-") {
    auto fourth = parse_hex(parts[3], 64);
    if (!fourth) return std::nullopt;
    identity.fourth = static_cast<std::uint64_t>(*fourth);
  }
  if (parts.size() == 5) {
    auto fifth = parse_hex(parts[4], 128);
    if (!fifth) return std::nullopt;
    identity.fifth = *fifth;
  }
  return identity;
}

bool file_identity_equal(const FileIdentity& a, const FileIdentity& b) { return a == b; }

}  // namespace kestrom::platform
