// Format-preserving edits of TOML text. toml++ parses and validates; the edits are splices of the
// source text at the positions toml++ reports, so every byte outside an edited value stays as the
// person wrote it. Every edit ends with a fresh parse of the result (`toml_splices_apply_checked`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "kestrom/contracts/result.hpp"

namespace kestrom::core::detail {

// One replacement of the bytes [begin, end) of the source text.
struct TomlSplice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement;
};

// The parser's description of the first fault of a text and where it stands (lines and columns
// from 1, as toml++ counts them).
struct TomlFault {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;
};

// The parsed document, or its first fault.
Result<toml::table, TomlFault> toml_parse(std::string_view text);

// The byte offset in `text` of a position toml++ reported (its lines count line feeds, its columns
// code points, both from 1).
std::size_t toml_offset(std::string_view text, toml::source_position position);

// Where each line of one text starts, found once for a document asked about many times (a
// listing's trial switch of every skill against one config.toml).
struct TomlLineStarts {
  std::string_view text;
  std::vector<std::size_t> starts;  // 0, then one past each line feed
  static TomlLineStarts of(std::string_view text);
};

// While it lives, toml_offset on these very characters (the same address and length) takes the
// line from `lines` instead of counting line feeds again; any other text is counted as before.
class TomlLineStartsInUse {
 public:
  explicit TomlLineStartsInUse(const TomlLineStarts& lines);
  ~TomlLineStartsInUse();
  TomlLineStartsInUse(const TomlLineStartsInUse&) = delete;
  TomlLineStartsInUse& operator=(const TomlLineStartsInUse&) = delete;

 private:
  const TomlLineStarts* outer_;
};
// The byte span [begin, end) of a node; its end is one past the value's last character.
std::size_t toml_begin(std::string_view text, const toml::node& node);
std::size_t toml_end(std::string_view text, const toml::node& node);

// "\r\n" when the text's first line ends with one, else "\n": new lines follow the file's style.
std::string_view toml_line_ending(std::string_view text);
// The offset of the first byte of the line holding `offset`.
std::size_t toml_line_start(std::string_view text, std::size_t offset);
// The offset just past the line feed that ends the line holding `offset` (the text's size when
// that line is the last one and has none).
std::size_t toml_line_end(std::string_view text, std::size_t offset);

// A basic string holding `value`: `"` and `\` and control characters escaped, so it reads back
// as the same text.
std::string toml_basic_string(std::string_view value);
// A key as written in a header or a key/value line: bare when it may be, else a basic string.
std::string toml_key(std::string_view key);

// Whether the table at the key path `path` was opened by a header of its own (`[a.b]` or
// `[[a.b]]`), rather than made implicitly by a deeper header or by dotted keys.
bool toml_table_has_header(std::string_view text, const toml::table& table,
                           const std::vector<std::string_view>& path);
// The end offset of the last key/value written directly in a header table (the end of its header
// when it holds none). Sub-tables with headers of their own do not count.
std::size_t toml_table_last_value_end(std::string_view text, const toml::table& table);
// Whether the array is an array of tables written with `[[...]]` headers.
bool toml_array_of_header_tables(const toml::array& array);

// The splice that adds a key/value line as the last line of a header table.
TomlSplice toml_header_table_append_line(std::string_view text, const toml::table& table,
                                         std::string_view line);
// The splice that adds a member `member` ("key = value") to an inline table.
TomlSplice toml_inline_table_append(std::string_view text, const toml::table& table,
                                    std::string_view member);
// The splice that removes the member whose key starts at `key_begin` and whose value ends at
// `value_end` from an inline table, with the comma that joins it to a neighbour.
TomlSplice toml_inline_member_remove(std::string_view text, std::size_t key_begin,
                                     std::size_t value_end);
// The splice that appends `lines` (each without its line ending) at the end of the text, after a
// blank line when the text is not empty.
TomlSplice toml_append_block(std::string_view text, const std::vector<std::string>& lines);
// The block of lines joined with the text's line ending, each line ended.
std::string toml_lines(std::string_view text, const std::vector<std::string>& lines);

// Applies non-overlapping splices (any order) to the text.
std::string toml_splices_apply(std::string_view text, std::vector<TomlSplice> splices);

}  // namespace kestrom::core::detail
