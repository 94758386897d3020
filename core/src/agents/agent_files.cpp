// Small file and text helpers the agents' readers share: bounded listings, capped reads, texts.
#include "kestrom/core/agents/agent_files.hpp"

#include <array>

#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core::detail {

namespace fs = std::filesystem;

// Two limits act in turn: `read_limit` goes to the platform's listing, `use_limit` cuts what came
// back. A path that does not resolve and a listing that fails both answer an empty list, so a
// caller cannot tell them from an empty folder.
std::vector<platform::ListEntry> folder_entries_bounded(const fs::path& folder,
                                                        std::size_t read_limit,
                                                        std::size_t use_limit) {
  auto resolved = platform::path_resolve(folder.native());
  if (!resolved) return {};
  auto listed = platform::path_list_dir_limited(*resolved, read_limit);
  if (!listed) return {};
  // The cut keeps the front of the listing in the order it arrived: of 5 entries with a
  // `use_limit` of 3, the first three stay.
  if (listed->size() > use_limit) listed->resize(use_limit);
  return std::move(*listed);
}

std::vector<platform::ListEntry> folder_entries_sorted(const fs::path& folder) {
  return folder_entries_bounded(folder, kPluginListingRead, kPluginListingUse);
}

Result<std::string, platform::PlatformError> file_read_capped(const fs::path& path,
                                                              std::uint64_t limit) {
  // Links are followed to a regular file; the platform checks the size before reading.
  auto resolved = platform::path_resolve(path.native());
  if (!resolved) return unexpected(std::move(resolved.error()));
  auto read = platform::path_read_file_limited(*resolved, limit);
  if (!read) return unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

bool file_too_large(const platform::PlatformError& error) {
  return error.kind() == platform::PlatformErrorKind::Unsupported;
}

std::string io_error_text(const platform::PlatformError& error) {
  // For these two kinds the text comes from the underlying cause; the other kinds speak through
  // their own message.
  if (error.kind() == platform::PlatformErrorKind::Io ||
      error.kind() == platform::PlatformErrorKind::InUse) {
    return error.cause().text();
  }
  return error.message();
}

namespace {

// The length of the white-space character that starts `text`, or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  // The one-byte spaces: the blank, and tab through carriage return (0x09 to 0x0D).
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 18> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE3\x80\x80"};
  // Whole UTF-8 sequences are compared, so a first byte such as 0xC2 on its own is no space. A
  // no-break space (C2 A0) answers 2.
  for (const std::string_view space : kWide) {
    if (text.starts_with(space)) return space.size();
  }
  if (text.starts_with("\xE2\x81\x9F")) return 3;  // medium mathematical space
  return 0;
}

// Tries tails of one, two and three bytes, three being the longest space known to leading_space.
// The space must fill the tail: for "a" followed by C2 A0, the tail A0 fails and the tail C2 A0
// answers 2, while the tail " a" fails because its space covers one byte of two.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t size = 1; size <= 3 && size <= text.size(); ++size) {
    const std::string_view tail = text.substr(text.size() - size);
    if (leading_space(tail) == size) return size;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. Text made up of
// spaces alone ends as an empty view, at which both helpers answer 0 and the loops stop.
std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool path_within(const fs::path& path, const fs::path& folder) {
  return path_starts_with(path, folder);
}

}  // namespace kestrom::core::detail
