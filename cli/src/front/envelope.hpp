// The JSON envelope of a run: one compact line with the result, or the error with the
// process-wide "host" and "recorded" values. Members are in byte order of their keys.
#pragma once

#include <string>

#include "front/command_output.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// {"ok":true,"result":...,"schema":"kestrom.cli.preview.v0"} and a line feed.
std::string success_envelope_text(const CommandOutput& output);
// {"error":{"code","host","message","recorded"},"ok":false,"schema":...} and a line feed; the
// message is the raw message (an Internal error's without its "something went wrong: ").
std::string failure_envelope_text(const core::LibraryError& error);

}  // namespace kestrom::cli
