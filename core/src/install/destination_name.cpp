// Destination names: the portability rules, their quoted form in messages, name comparison.
#include "install/destination_name.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>

#include "install/texts.hpp"
#include "kestrom/contracts/utf8.hpp"

namespace kestrom::core {
namespace {

// Decodes UTF-8; an invalid sequence yields U+FFFD so the caller can keep going (the name
// rule refuses such names before it decodes them).
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  // The loop has no step of its own: utf8_decode_at moves `at` past the sequence it read, so it
  // must advance at least one byte each time or the loop would not end. Empty text calls f not at
  // all.
  for (std::size_t at = 0; at < text.size();) {
    f(static_cast<UChar32>(contracts::utf8_decode_at(text, at)));
  }
}

bool is_unprintable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

constexpr std::array<std::string_view, 4> kDeviceStems{"con", "prn", "aux", "nul"};

// Compares only the part before the first dot, in ASCII lower case, since Windows reserves device
// names whatever extension follows. "COM1.tools" becomes "com1" and is reserved; "com0", "com10"
// and "console" are not.
bool is_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& ch : stem) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (auto reserved : kDeviceStems) {
    if (stem == reserved) return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The characters Windows refuses in file names, plus DEL and the C1 controls 0x7F to 0x9F.
// Refusing '/' and '\' also keeps an accepted name to a single path component.
bool is_forbidden_char(UChar32 c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '\\':
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
      return true;
    default:
      return false;
  }
}

// Gives at least one part, even for empty text, and a trailing '/' adds an empty last part.
// index_tracks_folder counts components with this, so it strips that slash from an entry first.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The text before the k-th '/', or all of it when it has fewer components.
std::string_view first_components(std::string_view path, size_t k) {
  // For "a/b/c" and k = 2 the first pass moves pos to 2, the second finds the slash at 3 and
  // returns "a/b". k = 0 gives an empty view.
  size_t pos = 0;
  for (size_t seen = 0; seen < k; ++seen) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) return path;
    if (seen + 1 == k) return path.substr(0, slash);
    pos = slash + 1;
  }
  return path.substr(0, 0);
}

bool is_ascii(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for_each_code_point(name, [&](UChar32 c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\n':
        out += "\\n";
        return;
      case 0:
        out += "\\0";
        return;
      default:
        break;
    }
    if (is_unprintable(c)) {
      std::array<char, 16> hex{};
      std::snprintf(hex.data(), hex.size(), "\\u{%x}", static_cast<unsigned>(c));
      out += hex.data();
    } else {
      contracts::utf8_append(out, static_cast<char32_t>(c));
    }
  });
  out += '"';
  return out;
}

std::optional<std::string> destination_name_problem(std::string_view name) {
  auto refused = [&] { return install_texts::unsupported_destination_name(quoted_name(name)); };
  // The limit counts bytes of UTF-8, not characters. The empty test must also come first, because
  // front() and back() below need at least one byte.
  if (name.empty() || name.size() > 255) return refused();
  // Bytes that are no UTF-8 text could neither be stored as a name nor shown.
  if (!contracts::is_valid_utf8(name)) return refused();
  if (name.front() == '.') return refused();
  // Windows drops trailing spaces and dots from a name, so such a folder could not be addressed
  // there by the name it was given.
  if (name.back() == ' ' || name.back() == '.') return refused();
  bool bad = false;
  for_each_code_point(name, [&](UChar32 c) { bad = bad || is_forbidden_char(c); });
  if (bad) return refused();
  if (is_reserved_stem(name)) return refused();
  return std::nullopt;
}

}  // namespace detail

std::string name_fold(std::string_view text, NameCase name_case) {
  // Text that cannot be folded, here or when ICU fails below, is returned as its own bytes, so
  // names_equal then compares it exactly.
  if (!contracts::is_valid_utf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                 text.data(), static_cast<int32_t>(text.size()))),
                                             status);
  if (U_FAILURE(status)) return std::string(text);
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would not become "i".
  if (name_case == NameCase::Ignore) normal.toLower(icu::Locale::getRoot());
  std::string out;
  normal.toUTF8String(out);
  return out;
}

bool names_equal(std::string_view a, std::string_view b, NameCase name_case) {
  // ASCII text is already in NFC, so this shortcut agrees with name_fold without calling ICU. If
  // either side is not ASCII both must be folded: U+212A normalizes to a plain "K" and equals it
  // even under Exact.
  if (is_ascii(a) && is_ascii(b)) {
    if (name_case == NameCase::Exact) return a == b;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char ch) {
        return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  return name_fold(a, name_case) == name_fold(b, name_case);
}

namespace detail {

bool index_tracks_folder(const std::vector<GitIndexEntry>& index, std::string_view relative,
                         NameCase name_case) {
  // With relative "skills/a", n is 2 and the entry "skills/a/SKILL.md" is cut to "skills/a", which
  // matches; "skills/ab/x" gives "skills/ab" and does not.
  const size_t n = split_components(relative).size();
  for (const auto& entry : index) {
    std::string_view e = entry.path;
    if (e.ends_with('/')) e.remove_suffix(1);
    const size_t k = split_components(e).size();
    // A sparse directory above the folder stands for everything below it, so here the folder's
    // path is cut to the entry's depth: entry "skills/" covers "skills/a". An ordinary entry that
    // is shorter than the folder falls to the other branch, where it stays whole and cannot match.
    if (entry.sparse_directory && k < n) {
      if (names_equal(first_components(relative, k), e, name_case)) return true;
    } else if (names_equal(first_components(e, n), relative, name_case)) {
      return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace kestrom::core
