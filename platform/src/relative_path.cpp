// Relative paths: parsing into components, quoting for messages, component keys.
#include "kestrom/platform/relative_path.hpp"

#include "posix/internal.hpp"
#include "text.hpp"
#include "texts.hpp"

#include <cstdint>
#include <cstdio>

namespace kestrom::platform {
namespace {

using contracts::utf8_append;
using contracts::utf8_decode_at;

bool component_ok(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (char ch : c) {
    if (ch == '\0' || ch == '\\' || ch == ':') return false;
  }
  return true;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = utf8_decode_at(text, at);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          utf8_append(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::vector<std::string>, PlatformError> relative_path_components(std::string_view path) {
  std::vector<std::string> components;
  if (path.empty()) return components;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view c =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!component_ok(c)) {
      return unexpected(
          PlatformError::unsafe(platform_texts::invalid_relative_path(quoted_text(path))));
    }
    components.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

std::string detail::join_components(const std::vector<std::string>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

std::string detail::join_components(const std::vector<std::string>& components) {
  return join_components(components, components.size());
}

}  // namespace kestrom::platform
