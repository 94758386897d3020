/*
 * Turns text into bytes for standard output and standard error, and decides what a failed write
 * means. Human text is escaped, coloured when the stream allows it, and sent in one write under
 * that stream's lock, while JSON bytes go out as given. Before escaping, print_line, eprint_line
 * and print_text_block add the run's profile arguments to the commands in their text, so those
 * arguments must be set earlier. A broken pipe sets the stream's failed flag, which later locked
 * writers test first; another write error ends the process. write_styled and write_prompt_text
 * stay outside this scheme: they take no lock and hand the failure to their caller.
 */
#include "output/terminal_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "front/cli_error.hpp"
#include "front/texts.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "kestrom/platform/process.hpp"
#include "output/command_hints.hpp"
#include "output/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = output_texts;
using platform::StandardStream;

constexpr std::string_view kEscape = "\x1b[";
constexpr std::string_view kReset = "\x1b[0m";

struct StyleCode {
  TextStyle style;
  std::string_view code;
};
// Plain has no row because styled_segment returns before it asks for a code.
constexpr StyleCode kStyleCodes[] = {
    {TextStyle::Heading, "36"}, {TextStyle::Success, "32"}, {TextStyle::Warning, "33"},
    {TextStyle::Error, "31"},   {TextStyle::Muted, "2"},
};

std::string_view style_code(TextStyle style) {
  for (const auto& entry : kStyleCodes) {
    if (entry.style == style) return entry.code;
  }
  // An empty code would make the sequence ESC [ m, which terminals read as a reset, so a style
  // without a row prints as ordinary text.
  return {};
}

// The C1 range counts as well as ESC, because U+009B alone can start a control sequence on
// terminals that honour it.
bool character_is_unsafe(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// One lock and one "reader went away" flag per stream, for the whole run.
struct StreamState {
  std::mutex lock;
  // Writers set this while they hold the lock; it is atomic because stdout_failed and
  // stderr_failed read it without the lock.
  std::atomic<bool> failed{false};
};
StreamState& stream_state(StandardStream stream) {
  static StreamState out;
  static StreamState err;
  return stream == StandardStream::Error ? err : out;
}

// An output that cannot be written is an internal failure of the run: its line and its status,
// whatever the command's own outcome was.
[[noreturn]] void output_write_failed_fatally(const platform::Cause& cause) {
  const core::LibraryError failure = core::LibraryError::internal(
      fmt::format(fmt::runtime(texts::kWriteFailed), fmt::arg("error", cause.text())));
  // The report goes straight to the platform writer. The caller still holds a stream lock, and
  // eprint_line would lock the same mutex again when standard error is the stream that failed.
  const std::string report = fmt::format(fmt::runtime(front_texts::kFailureLine),
                                         fmt::arg("message", cli_error_message(failure))) +
                             "\n";
  (void)platform::standard_stream_write_all(StandardStream::Error, report);
  // At once, from inside the writer: nothing buffered is left to flush, and no later writer may
  // run against the failed stream.
  std::_Exit(cli_exit_status(failure.kind()));
}

// A broken pipe silences the stream for the rest of the run; anything else is fatal.
bool output_write_handled(StandardStream stream, const Result<void, platform::Cause>& written) {
  if (written) return true;
  if (!platform::cause_is_broken_pipe(written.error()))
    output_write_failed_fatally(written.error());
  stream_state(stream).failed = true;
  return false;
}

lifecycle::EnvironmentLookup process_environment_lookup() {
  return [](std::string_view name) { return platform::environment_variable(name); };
}

}  // namespace

ColorChoice color_enabled(bool stream_is_terminal, const lifecycle::EnvironmentLookup& lookup) {
  if (!stream_is_terminal) return ColorChoice::Off;
  if (lookup("NO_COLOR")) return ColorChoice::Off;
  // A variable that is not set compares unequal to the text, so absence leaves colour on here and
  // in the next test: CLICOLOR=1 and no CLICOLOR give the same answer.
  if (lookup("TERM") == "dumb") return ColorChoice::Off;
  if (lookup("CLICOLOR") == "0") return ColorChoice::Off;
  return ColorChoice::Automatic;
}

ColorWriter color_writer_for(StandardStream stream) {
  const ColorChoice choice =
      color_enabled(platform::standard_stream_is_terminal(stream), process_environment_lookup());
  return ColorWriter{stream, choice == ColorChoice::Automatic};
}

std::string terminal_safe_text(std::string_view text) {
  // Printable ASCII stands as it is; a table of thousands of rows is mostly that.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    // Bytes of a multi-byte character never take this shortcut: from 0x80 up they are negative
    // where char is signed, and above 0x7F where it is not.
    return std::string(text);
  }
  std::string out;
  // This is a first estimate, since escapes need more room than the character they replace.
  out.reserve(text.size());
  for (char32_t c : lifecycle::text_scalars(text)) {
    if (!character_is_unsafe(c)) {
      // A backslash is copied unchanged, so a real line feed and the two typed characters \n look
      // the same in the result, and it cannot be decoded back.
      contracts::utf8_append(out, c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

std::string terminal_safe_join(const std::vector<std::string>& values, std::string_view separator) {
  std::string out;
  for (const auto& value : values) {
    // The separator is added as given, so it must be the program's own text.
    if (!out.empty()) out += separator;
    out += terminal_safe_text(value);
  }
  return out;
}

std::string styled_segment(std::string_view text, TextStyle style, bool color_on) {
  // Escaping comes before the style sequences are added; the other way round, their own ESC would
  // be escaped too. With colour on, "ok" in Success becomes ESC [32m, ok, ESC [0m.
  std::string safe = terminal_safe_text(text);
  if (!color_on || style == TextStyle::Plain) return safe;
  // The reset follows every segment, so a style never leaks into the next one.
  return fmt::format("{}{}m{}{}", kEscape, style_code(style), safe, kReset);
}

Result<void, platform::Cause> write_styled(const ColorWriter& writer, std::string_view text,
                                           TextStyle style) {
  return platform::standard_stream_write_all(writer.stream,
                                             styled_segment(text, style, writer.color_on));
}

// The lines are views into the given text, which must outlive them. For example, "a\r\n\nb\r"
// gives "a", an empty line and "b\r": the last carriage return stays because no line feed follows
// it.
std::vector<std::string_view> output_lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

namespace {

// One line written as given: help texts show commands as they are used, not as this run types them.
void line_write(std::string_view text, TextStyle style) {
  StreamState& state = stream_state(StandardStream::Output);
  // Held from the flag test to the end of the write, so lines from two threads cannot mix and a
  // second thread sees the flag that the first one set.
  std::lock_guard hold(state.lock);
  if (state.failed) return;
  const ColorWriter writer = color_writer_for(StandardStream::Output);
  // Segment and newline in one write, so a closed reader is met once.
  std::string bytes = styled_segment(text, style, writer.color_on);
  bytes.push_back('\n');
  (void)output_write_handled(writer.stream,
                             platform::standard_stream_write_all(writer.stream, bytes));
}

}  // namespace

// The printed commands keep the run's profile arguments (output/command_hints.hpp).
void print_line(std::string_view text, TextStyle style) {
  line_write(commands_keep_profile_arguments(text), style);
}

void eprint_line(std::string_view text, TextStyle style) {
  StreamState& state = stream_state(StandardStream::Error);
  std::lock_guard hold(state.lock);
  if (state.failed) return;
  const ColorWriter writer = color_writer_for(StandardStream::Error);
  std::string bytes;
  // Kept in a named string because the views from output_lines_of point into it for the whole
  // loop.
  const std::string shown = commands_keep_profile_arguments(text);
  for (std::string_view line : output_lines_of(shown)) {
    bytes += styled_segment(line, style, writer.color_on);
    bytes.push_back('\n');
  }
  // An empty text has no lines and writes nothing, whereas print_line writes a newline for it.
  if (bytes.empty()) return;
  (void)output_write_handled(writer.stream,
                             platform::standard_stream_write_all(writer.stream, bytes));
}

void print_text_block(std::string_view given) {
  StreamState& state = stream_state(StandardStream::Output);
  std::lock_guard hold(state.lock);
  if (state.failed) return;
  const std::string shown = commands_keep_profile_arguments(given);
  std::string_view text = shown;
  std::string bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A carriage return stays in its line, so it shows as \r.
    bytes += terminal_safe_text(text.substr(0, end));
    if (end == std::string_view::npos) break;
    // The line feed is added outside terminal_safe_text, which would turn it into a visible \n.
    bytes.push_back('\n');
    text.remove_prefix(end + 1);
  }
  (void)output_write_handled(StandardStream::Output,
                             platform::standard_stream_write_all(StandardStream::Output, bytes));
}

void print_help_text(std::string_view text) {
  const std::vector<std::string_view> lines = output_lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A section starts in the first column and ends with a colon: "Options:" is one, "  name:" is
    // not.
    const bool section = !line.empty() && !line.starts_with(' ') && line.ends_with(':');
    // line_write takes the lock for each line, so this loop must not hold it: the mutex cannot be
    // locked twice by one thread.
    line_write(line, i == 0 || section ? TextStyle::Heading : TextStyle::Plain);
  }
}

void write_json_output(std::string_view bytes) {
  StreamState& state = stream_state(StandardStream::Output);
  std::lock_guard hold(state.lock);
  if (state.failed) return;
  (void)output_write_handled(StandardStream::Output,
                             platform::standard_stream_write_all(StandardStream::Output, bytes));
}

Result<void, platform::Cause> write_prompt_text(std::string_view text) {
  const ColorWriter writer = color_writer_for(StandardStream::Output);
  std::string bytes = styled_segment(text, TextStyle::Heading, writer.color_on);
  // The space follows the reset sequence, so it carries no style.
  bytes.push_back(' ');
  return platform::standard_stream_write_all(writer.stream, bytes);
}

bool stdout_failed() { return stream_state(StandardStream::Output).failed; }
bool stderr_failed() { return stream_state(StandardStream::Error).failed; }

bool terminal_is_interactive() {
  return platform::standard_stream_is_terminal(platform::StandardStream::Input) &&
         platform::standard_stream_is_terminal(platform::StandardStream::Output);
}

// Only a count of one takes the singular; zero takes the plural, as in "0 skills".
std::string count_noun(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format(fmt::runtime(texts::kCountNoun), fmt::arg("count", count),
                     fmt::arg("noun", count == 1 ? singular : plural));
}

// Verb and noun turn on the same test, so they agree: "There is 1 skill", "There are 0 skills".
std::string count_is_are(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format(fmt::runtime(count == 1 ? texts::kThereIs : texts::kThereAre),
                     fmt::arg("count", count_noun(count, singular, plural)));
}

// A missing link, a link that is no object and a source that is no string all give the same empty
// answer, so data of another shape is treated as unlinked.
std::optional<std::string> link_source_of(const contracts::json::Value& item) {
  const contracts::json::Value* link = item.find("link");
  if (link == nullptr || !link->is_object()) return std::nullopt;
  const contracts::json::Value* source = link->find("source");
  if (source == nullptr || !source->is_string()) return std::nullopt;
  return std::string(source->as_string());
}

std::optional<std::string> describe_link(const contracts::json::Value& item) {
  const auto source = link_source_of(item);
  if (!source) return std::nullopt;
  // The result of the first find needs no null test, because link_source_of returned a source and
  // so has proved that the link is an object.
  const contracts::json::Value* url = item.find("link")->find("url");
  if (url != nullptr && url->is_string()) {
    return fmt::format(fmt::runtime(texts::kSyncedFromUrl),
                       fmt::arg("source", terminal_safe_text(*source)),
                       fmt::arg("url", terminal_safe_text(url->as_string())));
  }
  // A missing url, or one that is not a string, still leaves the source worth showing.
  return fmt::format(fmt::runtime(texts::kSyncedFrom),
                     fmt::arg("source", terminal_safe_text(*source)));
}

// Each line gets a line feed, the last one too, which suits print_text_block because that adds
// none: "a" and "b" give "a\nb\n". Nothing is escaped here.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace kestrom::cli
