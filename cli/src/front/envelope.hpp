// The JSON envelope of a run: one compact line with the result, or the error with the
// process-wide "host" and "recorded" values. Members are in byte order of their keys.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "front/command_output.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// {"ok":true,"result":...,"schema":"kestrom.cli.preview.v0"} and a line feed, handed to `write`
// a piece at a time as it is written.
void success_envelope_write(const CommandOutput& output,
                            const std::function<void(std::string_view)>& write);
// The same, as one text.
std::string success_envelope_text(const CommandOutput& output);
// {"error":{"code","host","message","recorded"},"ok":false,"schema":...} and a line feed; the
// message is the raw message (an Internal error's without its "something went wrong: ").
std::string failure_envelope_text(const core::LibraryError& error);

}  // namespace kestrom::cli
