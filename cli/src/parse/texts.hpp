// The fixed texts of the command-line parser and its helpers.
#pragma once

#include <string_view>

namespace kestrom::cli::parse_texts {

// Names in braces are placeholders: the code that fills a text must use the same name, so a rename
// here needs one there too.
inline constexpr std::string_view kNeedsValue = "{option} needs a value";
inline constexpr std::string_view kValueNotUtf8 = "the value of {option} is not valid UTF-8";
inline constexpr std::string_view kPathNotUtf8 =
    "the folder {path} has a name that is not valid UTF-8, so it cannot be sent to the host; "
    "choose a folder whose path is";
inline constexpr std::string_view kUnknownOption = "unknown option {argument}";
inline constexpr std::string_view kSinceRule = "--since is <session>:<cursor>";
inline constexpr std::string_view kWaitSecondsRule = "--wait-seconds needs a number";
inline constexpr std::string_view kExpectGenerationRule = "--expect-generation needs a number";
// The target field is a signed 32-bit number, while the two counts above land in unsigned 64-bit
// ones.
inline constexpr std::string_view kPassphraseFdRule = "--passphrase-fd takes a number";
// The ways named here keep the token out of process listings and shell history. The text has no
// placeholder, so it cannot echo the refused argument.
inline constexpr std::string_view kNoTokenArguments =
    "Do not pass pull tokens on the command line. Use KESTROM_PULL_TOKEN, --token-file <path> or "
    "--token-stdin.";
// Commands are spelled out in this and the next three texts, so a change to where an option is
// accepted must change its text as well.
inline constexpr std::string_view kAllScope =
    "--all is only available for `kestrom devices` and `kestrom library agent enable|disable`";
inline constexpr std::string_view kPullScope =
    "--token-file, --token-stdin, --personal, --group and --force are only for `kestrom pull`";
inline constexpr std::string_view kLibraryListScope =
    "--synced and --agent are only available for `kestrom library list`";
inline constexpr std::string_view kRpcScope = "--list is only available for `kestrom rpc`";

inline constexpr std::string_view kUnknownCommand =
    "there is no command \"kestrom {words}\". Run `{hint}` for help.";
inline constexpr std::string_view kRedacted = "<redacted>";
// The option's name stays readable, so `--issuer=abc` becomes `--issuer=<redacted>` and the person
// can still see which option was meant.
inline constexpr std::string_view kRedactedValue = "{option}=<redacted>";

inline constexpr std::string_view kStateRequired = "this standalone command requires --state <dir>";

}  // namespace kestrom::cli::parse_texts
