/*
 * Holds small checks shared by path and identity handling: strict UTF-8 validation, comparison of
 * paths by their parts, comparison of file identities, and reading a yes-or-no value from the
 * store. path_to_text relies on the validator both to accept a path and, through lossy, to build a
 * printable form of a refused one. Nothing here keeps state between calls.
 */
#include "manage/common.hpp"

#include <vector>

namespace kestrom::core::manage_detail {

// Decodes each sequence as well as checking its shape. E2 82 AC starts with cp = 2, grows to 0x82
// and ends as 0x20AC, which passes. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads text[i + k] without a bounds check.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written in more bytes than needed (C0 80 decodes to 0), surrogates, and
    // values above 0x10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {
// Invalid bytes shown as U+FFFD, for the message about a path that is not Unicode.
std::string lossy(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Skips just one byte, so valid text right after a bad byte is kept: 61 FF 62 becomes "a",
      // U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<std::string, LibraryError> path_to_text(std::string_view path) {
  if (!is_valid_utf8(path)) {
    return unexpected(LibraryError::unsupported("non-Unicode path " + lossy(path)));
  }
  return std::string(path);
}

// A text that does not parse counts as no match, not as an error.
bool identity_text_matches(const platform::FileIdentity& identity, std::string_view text) {
  auto parsed = platform::file_identity_parse(text);
  return parsed && platform::file_identity_equal(*parsed, identity);
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b"; "." and ".." are kept as they are. The
// views point into path, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool same_path_components(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

// True just when the recorded identity lacks a time, the current one has it, and the other
// compared fields agree.
bool witness_upgrade_allowed(const platform::FileIdentity& current,
                             const platform::FileIdentity& recorded) {
  return current.volume == recorded.volume && current.file_id == recorded.file_id &&
         !recorded.time && current.time && current.fourth == recorded.fourth &&
         current.fifth == recorded.fifth;
}

// No row means false; a failed query or an unreadable first column is returned as an error.
Result<bool, LibraryError> query_flag(StateStore& store, std::string_view sql,
                                      std::initializer_list<SqlValue> params) {
  auto row = store.query_row(sql, params);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return false;
  auto value = (*row)->integer(0);
  if (!value) return unexpected(std::move(value).error());
  return *value != 0;
}

}  // namespace kestrom::core::manage_detail
