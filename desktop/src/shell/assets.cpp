/*
 * Answers one page request from the compiled-in table. asset_response reduces the URI to a decoded
 * path, derives four candidate keys from it and serves the first whose stream decompresses, typed
 * by its name and leading bytes. For an .html key the configured policy is parsed into directives,
 * extended with the hashes that apply to that page and written out again. The functions share no
 * state and never write to the table, so an answer depends only on the arguments.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "shell/texts.hpp"

namespace kestrom::desktop::shell {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte sequence that is not UTF-8 becomes U+FFFD: a bad path misses the table, it never
// fails the request.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Zero stays for a byte that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 upward.
    std::size_t length = 0;
    // Only the second byte has special bounds. They exclude overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    unsigned min_second = 0x80;
    unsigned max_second = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) min_second = 0xA0;
      if (lead == 0xED) max_second = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) min_second = 0x90;
      if (lead == 0xF4) max_second = 0x8F;
    }
    // Counts the bytes that fit so far. For E2 82 41 it ends at 2 of 3, so one U+FFFD replaces E2
    // 82 and decoding resumes at 41, keeping the "A".
    std::size_t good = 0;
    if (length == 1) {
      good = 1;
    } else if (length > 1) {
      good = 1;
      for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        const unsigned low = k == 1 ? min_second : 0x80;
        const unsigned high = k == 1 ? max_second : 0xBF;
        if (c < low || c > high) break;
        ++good;
      }
    }
    if (length != 0 && good == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // The longest valid prefix is one replaced unit, as the standard's decoders do.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// Turns "%41" into 4 * 16 + 1 = 65, "A"; a "%" without two hex digits after it stays as written.
// UTF-8 is checked only after the whole text is decoded, because one character may span several
// escapes, as in "%C3%A9".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return utf8_lossy(out);
}

bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// Skips a byte order mark and leading blanks first, since either may precede the doctype. A page
// that opens with a comment is not recognised here and depends on its .html name.
bool starts_with_html(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t' ||
                            bytes.front() == '\n' || bytes.front() == '\r')) {
    bytes.remove_prefix(1);
  }
  auto starts_ascii_case = [&](std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  };
  return starts_ascii_case("<!doctype html") || starts_ascii_case("<html");
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ";" and then at blanks: the first token of a part is the directive's name, the rest
// are its sources. Order is kept, and empty parts, such as the one after a trailing ";", are
// dropped.
std::vector<Directive> policy_parse(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const auto end = std::min(policy.find(';', start), policy.size());
    const std::string part = trim(policy.substr(start, end - start));
    if (!part.empty()) {
      Directive directive;
      std::size_t at = 0;
      while (at < part.size()) {
        const auto space = std::min(part.find_first_of(" \t", at), part.size());
        if (space > at) {
          std::string token = part.substr(at, space - at);
          if (directive.name.empty()) {
            directive.name = std::move(token);
          } else {
            directive.sources.push_back(std::move(token));
          }
        }
        at = space + 1;
      }
      out.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return out;
}

void hashes_add(std::vector<Directive>& directives, std::string_view name,
                const std::vector<std::string_view>& hashes) {
  // With no hashes the directive must stay untouched: browsers ignore 'unsafe-inline' once a hash
  // is listed beside it, and a newly created directive would replace the default-src fallback.
  if (hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    it = directives.end() - 1;
  }
  // A new directive no longer inherits from default-src, so without 'self' the page's own files
  // would be blocked as soon as a hash is added.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  for (auto hash : hashes) it->sources.emplace_back(hash);
}

}  // namespace

std::optional<std::string> asset_lookup(const EmbeddedAssetTable& table, std::string_view key) {
  const auto entry = std::find_if(table.assets.begin(), table.assets.end(),
                                  [&](const EmbeddedAsset& a) { return a.key == key; });
  if (entry == table.assets.end()) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = entry->stored_size;
  const std::uint8_t* next_in = entry->stored;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoded size is not stored, so the buffer grows each round by twice the stored size, at
  // least 4096 bytes. The decoder advances next_in and available_in itself, so each round
  // continues where the last one stopped.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t used = out.size();
    out.resize(used + std::max<std::size_t>(entry->stored_size * 2, 4096));
    std::size_t available_out = out.size() - used;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // Cuts off the unwritten tail, so the next round appends directly after real data and the
    // final size is exact.
    out.resize(out.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends the loop by asking for more input; it counts as a failure too, and
  // partial output is never returned.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<CspHash> page_hashes(const EmbeddedAssetTable& table, std::string_view page_key) {
  std::vector<CspHash> out(table.global_hashes.begin(), table.global_hashes.end());
  for (const PageHashes& page : table.page_hashes) {
    if (page.page_key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::string request_path_of(std::string_view uri, std::string_view origin) {
  // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" remains part of
  // the path.
  uri = uri.substr(0, std::min(uri.find('?'), uri.find('#')));
  if (uri.starts_with(origin)) uri.remove_prefix(origin.size());
  if (uri.ends_with('/')) uri.remove_suffix(1);
  std::string path = percent_decode(uri);
  return path;
}

// Repeated and trailing slashes vanish: "a//b/" becomes "/a/b", and an empty path gives "/". Dot
// segments are not resolved; ".." is ordinary text that has to match a key literally.
std::string asset_key_of_path(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

std::string asset_content_type(std::string_view bytes, std::string_view served_path) {
  // SVG is text without a fixed signature, so its name decides before any bytes are examined.
  if (ends_with_ascii_case(served_path, ".svg")) return "image/svg+xml";
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
  // Content outranks the remaining names: bytes that open like a page are typed as HTML even under
  // a .js key.
  if (starts_with_html(bytes)) return "text/html";
  if (ends_with_ascii_case(served_path, ".js")) return "text/javascript";
  if (ends_with_ascii_case(served_path, ".css")) return "text/css";
  if (ends_with_ascii_case(served_path, ".html")) return "text/html";
  return "application/octet-stream";
}

std::string content_security_policy_build(std::string_view policy,
                                          const std::vector<CspHash>& hashes) {
  std::vector<Directive> directives = policy_parse(policy);
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
  for (const CspHash& hash : hashes) {
    (hash.kind == CspHashKind::Script ? scripts : styles).push_back(hash.source);
  }
  // For "default-src 'self'" and one script hash, this appends "script-src 'self' 'sha256-…'"
  // after the existing directives.
  hashes_add(directives, "script-src", scripts);
  hashes_add(directives, "style-src", styles);
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) out += " " + source;
  }
  return out;
}

// Names are compared exactly, including case, and the first match wins.
std::string AssetResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

AssetResponse asset_response(const EmbeddedAssetTable& table, std::string_view uri,
                             std::string_view origin, std::optional<std::string_view> policy) {
  // The bare origin, with or without its final slash, arrives here as an empty path.
  std::string path = request_path_of(uri, origin);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // Every path without an asset is answered with the page: the page routes by itself.
  const std::string candidates[] = {asset_key_of_path(path), asset_key_of_path(path + ".html"),
                                    asset_key_of_path(path + "/index.html"), "/index.html"};
  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // For "/settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". An entry that fails to decode is passed over like a missing one.
  for (const std::string& key : candidates) {
    auto bytes = asset_lookup(table, key);
    if (!bytes) continue;
    // The key that matched is passed, not the requested path, so a fallback page is typed and
    // given its hashes under its own name.
    response.headers.emplace_back("Content-Type", asset_content_type(*bytes, key));
    if (policy && key.ends_with(".html")) {
      response.headers.emplace_back(
          "Content-Security-Policy",
          content_security_policy_build(*policy, page_hashes(table, key)));
    }
    response.body = std::move(*bytes);
    return response;
  }
  // Reached only when "/index.html" itself is absent or does not decode.
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = fmt::format(fmt::runtime(texts::kAssetNotFound), path);
  return response;
}

}  // namespace kestrom::desktop::shell
