// Format-preserving TOML edits: splices of the source text at the positions toml++ reports.
#include "agents/toml_splice.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kestrom::core::detail {

namespace {

// Edits are worked out as byte spans of the unedited text, found from the line and column that
// toml++ gives each node, so a node passed in must come from a parse of that same text. The
// functions that build a TomlSplice change nothing themselves; toml_splices_apply later copies the
// text once and puts the replacements in. Position lookups share one thread-local pointer to a
// line index, which a TomlLineStartsInUse object sets and later restores.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

Result<toml::table, TomlFault> toml_parse(std::string_view text) {
  // toml++ reports faults by exception; none leaves this function.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    // "Error while parsing key-value pair: expected '=', saw ':'": the place is given by line
    // and column, so only what was wrong is kept.
    std::string_view description = error.description();
    // Both tests must hold, so a message that merely contains ": " is kept whole.
    if (const std::size_t colon = description.find(": ");
        description.starts_with("Error while parsing ") && colon != std::string_view::npos) {
      description.remove_prefix(colon + 2);
    }
    // The description is copied because the view points into `error`, which ends with this
    // handler.
    return unexpected(TomlFault{std::string(description), error.source().begin.line,
                                error.source().begin.column});
  }
}

namespace {

// Null means that no index is installed on this thread, and toml_offset then counts line feeds
// itself.
thread_local const TomlLineStarts* toml_lines_in_use = nullptr;

}  // namespace

TomlLineStarts TomlLineStarts::of(std::string_view text) {
  // For "ab\ncd" the starts are 0 and 3. A text that ends in a line feed also gets a last start
  // equal to its size. The index holds a view, so the characters must outlive it.
  TomlLineStarts out{text, {0}};
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
       feed = text.find('\n', feed + 1)) {
    out.starts.push_back(feed + 1);
  }
  return out;
}

// The previous index is kept in `outer_`, so these objects can nest if they are destroyed in
// reverse order on the thread that made them. `lines` is held by address and must outlive this
// object.
TomlLineStartsInUse::TomlLineStartsInUse(const TomlLineStarts& lines)
    : outer_(std::exchange(toml_lines_in_use, &lines)) {}

TomlLineStartsInUse::~TomlLineStartsInUse() { toml_lines_in_use = outer_; }

std::size_t toml_offset(std::string_view text, toml::source_position position) {
  std::size_t offset = 0;
  const TomlLineStarts* lines = toml_lines_in_use;
  // The match is by address and length, not by content, so an equal copy of the text takes the
  // counting path below.
  if (lines != nullptr && lines->text.data() == text.data() && lines->text.size() == text.size()) {
    if (position.line > 1) {
      if (position.line - 1 >= lines->starts.size()) return text.size();
      offset = lines->starts[position.line - 1];
    }
  } else {
    for (toml::source_index line = 1; line < position.line && offset < text.size(); ++line) {
      const std::size_t feed = text.find('\n', offset);
      if (feed == std::string_view::npos) return text.size();
      offset = feed + 1;
    }
  }
  // Each step passes one whole UTF-8 character. In "é = 1", column 2 is offset 2 and column 3 is
  // offset 3, because "é" takes two bytes.
  for (toml::source_index column = 1; column < position.column && offset < text.size(); ++column) {
    ++offset;
    while (offset < text.size() && is_continuation_byte(text[offset])) ++offset;
  }
  return offset;
}

std::size_t toml_begin(std::string_view text, const toml::node& node) {
  return toml_offset(text, node.source().begin);
}

std::size_t toml_end(std::string_view text, const toml::node& node) {
  return toml_offset(text, node.source().end);
}

std::string_view toml_line_ending(std::string_view text) {
  const std::size_t feed = text.find('\n');
  // The `feed > 0` test keeps a text that starts with a line feed from reading before its first
  // byte.
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

std::size_t toml_line_start(std::string_view text, std::size_t offset) {
  // The search starts one byte before `offset`, so an offset on a line feed belongs to the line
  // which that feed ends. Offset 0 is handled apart because 0 - 1 would wrap.
  const std::size_t feed = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  return feed == std::string_view::npos ? 0 : feed + 1;
}

std::size_t toml_line_end(std::string_view text, std::size_t offset) {
  const std::size_t feed = text.find('\n', offset);
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(byte));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  // std::all_of is true for an empty range, so the empty key is tested apart and comes out quoted.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), bare_key_char);
  return bare ? std::string(key) : toml_basic_string(key);
}

bool toml_table_has_header(std::string_view text, const toml::table& table,
                           const std::vector<std::string_view>& path) {
  if (table.is_inline() || path.empty()) return false;
  const std::size_t begin = toml_begin(text, table);
  const std::size_t end = toml_end(text, table);
  if (begin >= end || end > text.size() || text[begin] != '[') return false;
  // An implicit table (`a` of `[a.b]`) reports the region of the header that made it: read that
  // header's key path, by parsing it as a key of its own, and require it to be `path` itself.
  const std::size_t brackets = end - begin >= 2 && text[begin + 1] == '[' ? 2 : 1;
  // Without this test the length in the next line could wrap below zero.
  if (end - begin < 2 * brackets) return false;
  const std::string_view inner = text.substr(begin + brackets, end - begin - 2 * brackets);
  // The header `[a.b]` is read as `a.b = 0`, which gives nested tables with the integer at the end
  // of the path.
  auto header = toml_parse(fmt::format("{} = 0", inner));
  if (!header) return false;
  const toml::node* node = &*header;
  for (const std::string_view part : path) {
    const toml::table* level = node->as_table();
    if (level == nullptr || level->size() != 1) return false;
    node = level->get(part);
    if (node == nullptr) return false;
  }
  // For `[a.b]` the path a, b ends on the integer and matches, while the path a alone stops on a
  // table and does not.
  return node->is_integer();
}

std::size_t toml_table_last_value_end(std::string_view text, const toml::table& table) {
  std::size_t last = toml_end(text, table);
  for (const auto& [key, value] : table) {
    if (const toml::table* sub = value.as_table(); sub != nullptr && !sub->is_inline()) continue;
    if (const toml::array* array = value.as_array();
        array != nullptr && toml_array_of_header_tables(*array)) {
      continue;
    }
    // The maximum is needed because toml++ iterates a table by key, not in file order.
    last = std::max(last, toml_end(text, value));
  }
  return last;
}

bool toml_array_of_header_tables(const toml::array& array) {
  // std::all_of would accept an empty array, but `[]` can only be written as a plain value.
  if (array.empty()) return false;
  return std::all_of(array.begin(), array.end(), [](const toml::node& element) {
    const toml::table* table = element.as_table();
    return table != nullptr && !table->is_inline();
  });
}

TomlSplice toml_header_table_append_line(std::string_view text, const toml::table& table,
                                         std::string_view line) {
  const std::string_view eol = toml_line_ending(text);
  // Going to the line's end rather than the value's end keeps a trailing comment with its value.
  const std::size_t at = toml_line_end(text, toml_table_last_value_end(text, table));
  if (at == text.size() && (text.empty() || text.back() != '\n')) {
    // The table's last line ends the file without a line ending: keep it that way.
    return {at, at, fmt::format("{}{}", eol, line)};
  }
  return {at, at, fmt::format("{}{}", line, eol)};
}

TomlSplice toml_inline_table_append(std::string_view text, const toml::table& table,
                                    std::string_view member) {
  const std::size_t begin = toml_begin(text, table);
  const std::size_t close = toml_end(text, table) - 1;  // the closing brace
  // The whole interior is replaced, so both `{}` and `{   }` become `{ a = 1 }`.
  if (table.empty()) return {begin + 1, close, fmt::format(" {} ", member)};
  std::size_t last = begin + 1;
  for (const auto& [key, value] : table) last = std::max(last, toml_end(text, value));
  // Inserting right after the last value keeps the spacing before the brace: `{ a = 1 }` becomes
  // `{ a = 1, b = 2 }`.
  return {last, last, fmt::format(", {}", member)};
}

TomlSplice toml_inline_member_remove(std::string_view text, std::size_t key_begin,
                                     std::size_t value_end) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t after = value_end;
  while (after < text.size() && is_space(text[after])) ++after;
  if (after < text.size() && text[after] == ',') {
    ++after;
    while (after < text.size() && is_space(text[after])) ++after;
    // Removing `a` from `{ a = 1, b = 2 }` also takes the comma and the space after it, leaving `{
    // b = 2 }`.
    return {key_begin, after, ""};
  }
  // The last member: take the comma before it, if any.
  std::size_t before = key_begin;
  while (before > 0 && is_space(text[before - 1])) --before;
  // Removing `b` from `{ a = 1, b = 2 }` starts at the comma, leaving `{ a = 1 }`.
  if (before > 0 && text[before - 1] == ',') return {before - 1, value_end, ""};
  return {key_begin, value_end, ""};
}

std::string toml_lines(std::string_view text, const std::vector<std::string>& lines) {
  const std::string_view eol = toml_line_ending(text);
  std::string out;
  for (const std::string& line : lines) out += fmt::format("{}{}", line, eol);
  return out;
}

TomlSplice toml_append_block(std::string_view text, const std::vector<std::string>& lines) {
  const std::string_view eol = toml_line_ending(text);
  std::string separator;
  if (!text.empty()) {
    if (text.back() != '\n') separator += eol;  // end the last line first
    const std::string blank = fmt::format("{}{}", eol, eol);
    const bool ends_blank = text.size() >= blank.size() && text.ends_with(blank);
    // With "\n" endings, "x" gets two line endings before the block, "x\n" gets one and "x\n\n"
    // none.
    if (!ends_blank) separator += eol;
  }
  return {text.size(), text.size(), separator + toml_lines(text, lines)};
}

std::string toml_splices_apply(std::string_view text, std::vector<TomlSplice> splices) {
  // Stable: splices at one offset go in the order given (a line added to a table, then a block
  // after that table).
  std::stable_sort(splices.begin(), splices.end(),
                   [](const TomlSplice& a, const TomlSplice& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const TomlSplice& splice : splices) {
    // `at` is the end of the previous splice in the source text. A splice that began before it
    // would make this unsigned length wrap, hence the rule against overlaps.
    out.append(text.substr(at, splice.begin - at));
    out += splice.replacement;
    at = splice.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace kestrom::core::detail
