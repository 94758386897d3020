// SKILL.md front matter and skill names: slugs, install names, reserved names, compare keys.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kestrom/contracts/predicates.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/names.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;

namespace detail {

std::string_view trim_white_space(std::string_view text) {
  // Code points are decoded from both ends; a byte that is no UTF-8 is not white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::int32_t i = static_cast<std::int32_t>(begin);
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = static_cast<std::size_t>(i);
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::int32_t i = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(text.data(), static_cast<std::int32_t>(begin), i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = static_cast<std::size_t>(i);
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

}  // namespace detail

namespace {

using detail::split_lines;
using detail::trim_white_space;

LibraryError needs_front_matter() {
  return LibraryError::input(std::string(texts::kNeedsFrontMatter));
}

bool is_continuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::string unquote(std::string_view raw) {
  if (raw == ">" || raw == "|" || raw == ">-" || raw == "|-") return {};
  if (raw.size() >= 2 &&
      ((raw.front() == '"' && raw.back() == '"') || (raw.front() == '\'' && raw.back() == '\''))) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  return std::string(raw);
}

icu::UnicodeString unicode_of(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8_of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace {

// The text without its byte order mark.
std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// CR LF becomes LF; a lone CR stays.
std::string crlf_as_lf(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal.push_back(text[i]);
  }
  return normal;
}

// The front matter of `normal` (no byte order mark, no CR LF) and where its body begins. Its
// lines are taken one at a time, and only the name and description lines are kept: the agents'
// discovery reads the front matter of every SKILL.md of a listing, and needs no more.
struct FrontMatterScan {
  SkillMdFront front;
  std::size_t body_at = 0;  // past the end when the closing line ends the text
};

Result<FrontMatterScan, LibraryError> front_matter_scan(std::string_view normal) {
  std::size_t at = 0;
  // The lines split_lines would give, in turn: a text ending in LF ends with an empty line.
  const auto next_line = [&](std::string_view& line) {
    if (at > normal.size()) return false;
    const std::size_t lf = normal.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? normal.size() : lf;
    line = normal.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view line;
  next_line(line);
  if (line != texts::kFrontMatterFence) return unexpected(needs_front_matter());
  // The key of the last key line, which an indented line continues; a later line of the same
  // key replaces its value.
  std::optional<std::string> name, description;
  std::optional<std::string>* current = nullptr;
  bool closed = false;
  while (next_line(line)) {
    if (line == texts::kFrontMatterFence) {
      closed = true;
      break;
    }
    if (is_continuation(line)) {
      if (current != nullptr) {
        (*current)->push_back(' ');
        (*current)->append(trim_white_space(line));
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, colon));
    current = key == texts::kNameKey          ? &name
              : key == texts::kDescriptionKey ? &description
                                              : nullptr;
    if (current != nullptr) *current = unquote(trim_white_space(line.substr(colon + 1)));
  }
  if (!closed) return unexpected(needs_front_matter());

  const auto required = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  auto kept_name = required(name);
  auto kept_description = required(description);
  if (!kept_name || !kept_description) return unexpected(needs_front_matter());
  return FrontMatterScan{{std::move(*kept_name), std::move(*kept_description)}, at};
}

}  // namespace

Result<SkillMdParts, LibraryError> skill_md_parse(std::string_view input) {
  const std::string normal = crlf_as_lf(without_bom(input));
  KESTROM_TRY_ASSIGN(FrontMatterScan scan, front_matter_scan(normal));
  return SkillMdParts{std::move(scan.front.name), std::move(scan.front.description),
                      scan.body_at <= normal.size() ? normal.substr(scan.body_at) : std::string()};
}

Result<SkillMdFront, LibraryError> skill_md_front_parse(std::string_view input) {
  const std::string_view text = without_bom(input);
  // Most files have no CR: their text is read as it stands.
  const bool has_cr = text.find('\r') != std::string_view::npos;
  const std::string normal = has_cr ? crlf_as_lf(text) : std::string();
  KESTROM_TRY_ASSIGN(FrontMatterScan scan,
                     front_matter_scan(has_cr ? std::string_view(normal) : text));
  return std::move(scan.front);
}

Result<std::string, LibraryError> skill_md_set_name(std::string_view text,
                                                    std::string_view new_name) {
  KESTROM_TRY(skill_md_parse(text));
  auto lines = split_lines(text);
  auto fence = [](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line == texts::kFrontMatterFence;
  };
  std::size_t closing = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (fence(lines[i])) {
      closing = i;
      break;
    }
  }
  std::size_t name_line = 0;
  for (std::size_t i = 1; i < closing; ++i) {
    if (lines[i].substr(0, texts::kNameLinePrefix.size()) == texts::kNameLinePrefix) {
      name_line = i;
      break;
    }
  }
  if (closing == 0 || name_line == 0) {
    return unexpected(LibraryError::input(std::string(texts::kTopLevelNameFirst)));
  }
  std::string replaced = "name: ";
  replaced.append(new_name);
  if (!lines[name_line].empty() && lines[name_line].back() == '\r') replaced.push_back('\r');

  // The old value's continuation lines are blanked rather than removed, so the line count stays.
  // They are those the reader adds to the name: up to the next line that holds a key, across the
  // lines without a colon, which the reader skips (so "see below" does not end the name).
  std::vector<bool> blanked(lines.size(), false);
  for (std::size_t i = name_line + 1; i < closing; ++i) {
    if (is_continuation(lines[i])) {
      blanked[i] = true;
    } else if (lines[i].find(':') != std::string_view::npos) {
      break;
    }
  }

  std::string out;
  out.reserve(text.size() + new_name.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    if (i == name_line) {
      out.append(replaced);
    } else if (!blanked[i]) {
      out.append(lines[i]);
    }
  }
  return out;
}

std::string slugify_name(std::string_view display_name) {
  icu::UnicodeString lower = unicode_of(display_name);
  lower.toLower(icu::Locale::getRoot());
  std::string out;
  std::string piece;
  auto finish_piece = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back('-');
    out.append(piece);
    piece.clear();
  };
  for (std::int32_t i = 0; i < lower.length();) {
    const UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    if (alphanumeric(c)) {
      icu::UnicodeString one(c);
      one.toUTF8String(piece);
    } else {
      finish_piece();
    }
  }
  finish_piece();
  return out;
}

// An installed skill's folder name follows the same rule as a published skill's slug.
bool install_name_valid(std::string_view text) { return contracts::slug_valid(text); }

std::string install_name_for(const std::optional<std::string>& recorded_install_name,
                             std::string_view display_name) {
  if (recorded_install_name && !recorded_install_name->empty()) return *recorded_install_name;
  std::string slug = slugify_name(display_name);
  if (!slug.empty()) return slug;
  return std::string(texts::kFallbackInstallName);
}

Result<void, LibraryError> reserved_name_check(std::string_view folder_name) {
  const std::string stem = ascii_lower(folder_name.substr(0, folder_name.find('.')));
  const bool device = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
                      (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
                       stem[3] >= '1' && stem[3] <= '9');
  if (device) return unexpected(LibraryError::input(texts::reserved_on_windows(folder_name)));
  if (folder_name.size() > texts::kMaxFolderNameBytes) {
    return unexpected(LibraryError::input(texts::folder_name_too_long(texts::kMaxFolderNameBytes)));
  }
  return {};
}

namespace {

// ASCII text is its own NFC form, and its full lower case is A-Z made a-z: the answer needs no
// conversion, which a listing would otherwise make for every skill's name.
bool text_is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string name_compare_key(std::string_view name) {
  if (text_is_ascii(name)) return ascii_lower(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = unicode_of(name);
  if (U_SUCCESS(status)) {
    icu::UnicodeString normal = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = normal;
  }
  text.toLower(icu::Locale::getRoot());
  return utf8_of(text);
}

std::string text_lower_full(std::string_view text) {
  if (text_is_ascii(text)) return ascii_lower(text);
  icu::UnicodeString unicode = unicode_of(text);
  unicode.toLower(icu::Locale::getRoot());
  return utf8_of(unicode);
}

bool group_role_known(const std::optional<std::string>& role) {
  if (!role) return true;
  return std::ranges::find(texts::kGroupRoles, std::string_view(*role)) !=
         std::end(texts::kGroupRoles);
}

AgentListFlags agent_list_flags(std::span<const std::string> names) {
  return AgentListFlags{std::ranges::find(names, "claude") != names.end(),
                        std::ranges::find(names, "codex") != names.end()};
}

bool follow_end_reason_unknown(std::string_view reason) {
  return std::ranges::find(texts::kFollowEndReasons, reason) == std::end(texts::kFollowEndReasons);
}

}  // namespace kestrom::core
