// The writers of every human line, help text, prompt and JSON text the command line prints, and
// the small text builders that commands share.
//
// Every human text is made terminal-safe before it is written, so a name or message from the
// host, a skill file or the hosted service can never move the cursor, change colours or reorder
// text. Colour needs a terminal. A reader that closes its end of a stream turns later writes to
// that stream into silence; any other write failure ends the program with status 101.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/terminal.hpp"

namespace kestrom::cli {

enum class TextStyle : std::uint8_t { Heading, Success, Warning, Error, Muted, Plain };

// The colour choice of one stream: off, or automatic (which, given a terminal, is always on).
enum class ColorChoice : std::uint8_t { Off, Automatic };

// Off unless the stream is a terminal; off when NO_COLOR is set at all (even empty), when TERM is
// "dumb" or CLICOLOR is "0". CLICOLOR_FORCE never forces colour onto a stream that is not a
// terminal.
ColorChoice color_enabled(bool stream_is_terminal, const lifecycle::EnvironmentLookup& lookup);

// A writer for one call: the stream and whether its style sequences are kept.
struct ColorWriter {
  platform::StandardStream stream;
  bool color_on;
};
// The writer of `stream` as the process's environment and the stream decide now.
ColorWriter color_writer_for(platform::StandardStream stream);

// Each unsafe character escaped: tab, line feed and carriage return as \t, \n and \r; the other
// C0 controls, DEL, the C1 controls and the bidirectional embeddings, overrides and isolates as
// \u{hex}. Everything else is copied.
std::string terminal_safe_text(std::string_view text);
// Values from outside the program joined for one line, each made terminal-safe whole (its line
// feeds included), so that no value can start a line of its own.
std::string terminal_safe_join(const std::vector<std::string>& values, std::string_view separator);

// The bytes of one styled segment: ESC [ code m, the safe text, ESC [0m; the safe text alone for
// Plain or without colour.
std::string styled_segment(std::string_view text, TextStyle style, bool color_on);

Result<void, platform::Cause> write_styled(const ColorWriter& writer, std::string_view text,
                                           TextStyle style);

// Standard output: the text as one segment (a line feed inside it shows as \n), then a newline.
void print_line(std::string_view text, TextStyle style);
// Standard error: each line of the text as its own segment and newline.
void eprint_line(std::string_view text, TextStyle style);
// Standard output: the text line by line in Plain, its own line breaks kept, none added.
void print_text_block(std::string_view text);
// Standard output: each line of a help text, the first line and section lines as headings.
void print_help_text(std::string_view text);
// Standard output: the bytes unchanged.
void write_json_output(std::string_view bytes);
// Standard output: the question in Heading and one space; the failure goes to the prompt.
Result<void, platform::Cause> write_prompt_text(std::string_view text);

// Standard input and standard output are both terminals: a person is there to answer.
bool terminal_is_interactive();

// True once a write to standard output found its reader gone.
bool stdout_failed();
bool stderr_failed();

// The lines of a text: split at line feeds, a carriage return before a line feed dropped, and no
// empty line after a final line feed.
std::vector<std::string_view> output_lines_of(std::string_view text);

std::string count_noun(std::uint64_t count, std::string_view singular, std::string_view plural);
std::string count_is_are(std::uint64_t count, std::string_view singular, std::string_view plural);
std::optional<std::string> link_source_of(const contracts::json::Value& item);
std::optional<std::string> describe_link(const contracts::json::Value& item);
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace kestrom::cli
