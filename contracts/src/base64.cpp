// Base64 encoding by one table of the two symbols of each twelve bits, so three bytes become
// four symbols with two loads; decoding by four tables, one per position of a symbol in its
// group of four, each holding the symbol's six bits already shifted into place (little end
// first). A group decodes with four loads and three ORs, and an invalid symbol's entry carries a
// bit that no valid sum can have, so one test per group refuses it. Uploaded and received
// bundles are mostly Base64 text: libsodium's coder, which spends its time keeping each
// symbol's lookup constant in time, took a seventh of a pull's CPU and a tenth of an upload's.
// Nothing coded here is a key (the vault's salt, nonce and sealed text are not secret). Only the
// 64 symbols and the closing '=' are accepted (libsodium's took some bytes above 127 for
// symbols too).
#include "kestrom/contracts/base64.hpp"

#include <array>
#include <cstdint>

namespace kestrom::contracts {

namespace {

constexpr std::uint32_t kInvalid = 0x01000000;

constexpr int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The table of symbol position `position` (0 to 3): the value's bits placed where they land in
// the group's three bytes, read as a little-endian word (byte 0 lowest).
constexpr std::array<std::uint32_t, 256> position_table(int position) {
  std::array<std::uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int value = symbol_value(static_cast<unsigned char>(c));
    if (value < 0) {
      table[c] = kInvalid;
      continue;
    }
    // The group's 24 bits, most significant first: s0 s1 s2 s3, six bits each.
    const std::uint32_t bits = static_cast<std::uint32_t>(value) << (18 - 6 * position);
    // Bytes: b0 = bits 23..16, b1 = 15..8, b2 = 7..0; stored with b0 lowest.
    table[c] = ((bits >> 16) & 0xff) | (bits & 0xff00) | ((bits & 0xff) << 16);
  }
  return table;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> kTables = {
    position_table(0), position_table(1), position_table(2), position_table(3)};

inline std::uint32_t group_word(const unsigned char* in) {
  return kTables[0][in[0]] | kTables[1][in[1]] | kTables[2][in[2]] | kTables[3][in[3]];
}

constexpr std::string_view kSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of each value of twelve bits, the first symbol of the pair first.
constexpr std::array<std::array<char, 2>, 4096> symbol_pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = {kSymbols[v >> 6], kSymbols[v & 63]};
  return table;
}

constexpr std::array<std::array<char, 2>, 4096> kSymbolPairs = symbol_pair_table();

}  // namespace

void base64_encode_append(std::string_view bytes, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t start = out.size();
  out.resize(start + (whole + (rest != 0 ? 1 : 0)) * 4, '=');
  char* to = out.data() + start;
  for (std::size_t g = 0; g < whole; ++g, in += 3, to += 4) {
    const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    const auto& high = kSymbolPairs[bits >> 12];
    const auto& low = kSymbolPairs[bits & 0xfff];
    to[0] = high[0];
    to[1] = high[1];
    to[2] = low[0];
    to[3] = low[1];
  }
  // The last one or two bytes, their missing bits zero and their missing symbols '='.
  if (rest != 0) {
    const std::uint32_t bits =
        (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    to[0] = kSymbols[bits >> 18];
    to[1] = kSymbols[(bits >> 12) & 63];
    if (rest == 2) to[2] = kSymbols[(bits >> 6) & 63];
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  // The whole text must be one padded encoding: groups of four, '=' only at the end.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  const std::size_t padding = text[text.size() - 1] != '='   ? 0
                              : text[text.size() - 2] != '=' ? 1
                                                             : 2;
  std::string out(groups * 3 - padding, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  std::uint32_t seen = 0;
  // Every group but the last, which may hold padding.
  for (std::size_t g = 0; g + 1 < groups; ++g) {
    const std::uint32_t word = group_word(in + 4 * g);
    seen |= word;
    to[3 * g] = static_cast<unsigned char>(word);
    to[3 * g + 1] = static_cast<unsigned char>(word >> 8);
    to[3 * g + 2] = static_cast<unsigned char>(word >> 16);
  }
  if ((seen & kInvalid) != 0) return std::nullopt;
  const unsigned char* last = in + 4 * (groups - 1);
  unsigned char tail[4] = {last[0], last[1], last[2], last[3]};
  // Padding stands for zero bits, which must be all the last symbol's unused bits too.
  for (std::size_t i = 4 - padding; i < 4; ++i) tail[i] = 'A';
  const std::uint32_t word = group_word(tail);
  if ((word & kInvalid) != 0) return std::nullopt;
  unsigned char* end = to + 3 * (groups - 1);
  const unsigned char bytes[3] = {static_cast<unsigned char>(word),
                                  static_cast<unsigned char>(word >> 8),
                                  static_cast<unsigned char>(word >> 16)};
  for (std::size_t i = 0; i < 3 - padding; ++i) end[i] = bytes[i];
  for (std::size_t i = 3 - padding; i < 3; ++i) {
    if (bytes[i] != 0) return std::nullopt;  // set bits below the last byte
  }
  return out;
}

std::optional<std::string> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=', and only at the very end.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view symbols = text.substr(0, text.size() - padding);
  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : symbols) {
    const int value = symbol_value(static_cast<unsigned char>(c));
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return out;
}

}  // namespace kestrom::contracts
