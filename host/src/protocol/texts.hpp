// Fixed texts of the host protocol: codes, messages and keys that cross the pipe.
#pragma once

#include <string_view>

namespace kestrom::host::protocol_texts {

// Frames.
inline constexpr std::string_view kFrameExceedsLimit = "frame exceeds limit";
inline constexpr std::string_view kFrameTooLarge = "frame too large";
// Codes are short fixed tokens for programs to compare, while the messages beside them are
// sentences for people. Rewording a message is cheap, but a changed code has to change on both
// ends of the pipe.
inline constexpr std::string_view kBadFrameCode = "bad_frame";
inline constexpr std::string_view kFrameEmpty = "the frame holds no JSON value";

// Handshake.
inline constexpr std::string_view kIncompatibleProtocol = "incompatible_protocol";
// Has the same value as kProtocolViolationCode below, so a change to one has to be made to the
// other as well.
inline constexpr std::string_view kProtocolViolation = "protocol_violation";
inline constexpr std::string_view kMalformedHello = "malformed hello";
inline constexpr std::string_view kWrongProfile = "wrong_profile";
inline constexpr std::string_view kUnsupportedCapability = "unsupported_capability";
// The field name in braces is part of the text's contract: whoever fills it must pass an argument
// named `frame`.
inline constexpr std::string_view kHostRefused = "host refused: {frame}";
inline constexpr std::string_view kMalformedWelcome = "the host sent a malformed welcome";

// Host errors.
inline constexpr std::string_view kSourceHost = "host";
inline constexpr std::string_view kSourceService = "service";
// The code that param_refusal puts on each of its refusals, whichever form supplies the message.
inline constexpr std::string_view kInvalidInput = "invalid_input";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kBusyCode = "busy";
inline constexpr std::string_view kPausedCode = "paused";
// The unit is written into the text, so the value filled in has to be whole seconds and not
// milliseconds.
inline constexpr std::string_view kPublicPaused = "public reads are paused; retry in {seconds} s";
inline constexpr std::string_view kUnavailableCode = "unavailable";
inline constexpr std::string_view kPublicUnavailable = "this public skill is no longer available";
inline constexpr std::string_view kQuotaExceededCode = "quota_exceeded";
inline constexpr std::string_view kPublicOverCapacity =
    "hosted skills are over a service capacity limit; this is not caused by your computer";
inline constexpr std::string_view kHandlerPanicked = "the request handler failed: {what}";

// Parameter readers.
inline constexpr std::string_view kParamRequired = "{key} is required";
// Filled by param_refusal, which supplies `key` and nothing else; another field here would fail at
// run time, not at compile time.
inline constexpr std::string_view kParamAbsolutePath = "{key} must be an absolute path";
inline constexpr std::string_view kProtocolViolationCode = "protocol_violation";
// One message covers a malformed group id, a malformed collection id and two equal ids, so it does
// not tell which check refused.
inline constexpr std::string_view kInvalidGroupOrCollection =
    "the service response could not be verified: invalid group or collection";

// Request intake.
inline constexpr std::string_view kParamsMustBeObject = "params must be an object";

// Admission.
inline constexpr std::string_view kEngineSwitchingCode = "engine_switching";
inline constexpr std::string_view kEngineSwitching =
    "This profile's engine is being switched; try again in a moment.";

// Reply parts.
inline constexpr std::string_view kResponseTooLargeCode = "response_too_large";
// Needs two arguments, `bytes` and `limit`, both counted in bytes.
inline constexpr std::string_view kResponseTooLarge =
    "the reply is too large to send at once ({bytes} bytes; the limit is {limit})";
// This text and the next two speak about the host, so they are worded for the side that receives
// the parts.
inline constexpr std::string_view kMissingParts = "the host's reply is missing parts";
inline constexpr std::string_view kUnknownList = "the host sent a part for an unknown list";
inline constexpr std::string_view kMalformedPart = "the host sent a malformed part";

// Events.
inline constexpr std::string_view kEventResync = "resync";
inline constexpr std::string_view kEventHeartbeat = "heartbeat";
// Event names are dotted, area first, like the "notifications." names that notify_status_set
// builds.
inline constexpr std::string_view kEventLibraryChanged = "library.changed";

}  // namespace kestrom::host::protocol_texts
