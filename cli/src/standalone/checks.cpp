/*
 * Reads a folder through the platform layer and reports on it, as terminal text and a JSON value
 * built from the same locals so that the two agree. Platform failures pass through
 * library_error_from_bundle_read, which decides which of them count as the person's input. The
 * argument refusal touches no folder: it looks only at parsed words and options, and has to run
 * before the commands it covers, because they take those options with value().
 */
#include "standalone/checks.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"
#include "output/terminal_output.hpp"
#include "standalone/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = standalone_texts;
using contracts::json::Value;
using core::LibraryError;

// The size test comes first, so a line with one word, such as `library` alone, gives false without
// reading w[1].
bool words_start(const std::vector<std::string>& w, std::string_view a, std::string_view b) {
  return w.size() >= 2 && w[0] == a && w[1] == b;
}

}  // namespace

LibraryError library_error_from_bundle_read(const platform::PlatformError& error) {
  if (error.kind() == platform::PlatformErrorKind::Io) return LibraryError::input(error.message());
  // A folder read as a bundle meets Unsupported only at a limit (a file or a tree too large): a
  // bundle that breaks a limit, as too many files do, and as an install review reports it.
  if (error.kind() == platform::PlatformErrorKind::Unsupported) {
    return LibraryError::input(error.message());
  }
  return core::library_error_from_platform(error);
}

Result<CommandOutput, LibraryError> run_validate(const CommandLine& line) {
  // The manifest alone: every file hashed as it is read, no bytes kept.
  auto read = platform::read_manifest_at(line.words.at(1));
  if (!read) return unexpected(library_error_from_bundle_read(read.error()));
  const auto& manifest = read->manifest;
  const std::uint64_t files = manifest.files().size();
  const std::uint64_t bytes = contracts::manifest_total_bytes(manifest);
  const std::string hash = contracts::manifest_digest(manifest);

  // fmt::runtime turns off the compile-time check of the text, so a placeholder with no matching
  // fmt::arg name shows up only at run time, as a fmt::format_error.
  std::string text = fmt::format(fmt::runtime(texts::kValidLine),
                                 fmt::arg("files", count_noun(files, texts::kFile, texts::kFiles)),
                                 fmt::arg("bytes", count_noun(bytes, texts::kByte, texts::kBytes)));
  text += '\n';
  text += fmt::format(fmt::runtime(texts::kBundleHashLine), fmt::arg("hash", hash));
  text += '\n';
  // The text leaves this line out when nothing was skipped, while the JSON below keeps its
  // "ignored" key with an empty array.
  if (!read->skipped.empty()) {
    text += fmt::format(fmt::runtime(texts::kNotPartOfBundle),
                        fmt::arg("paths", terminal_safe_join(read->skipped, ", ")));
    text += '\n';
  }
  text += texts::kExecutableNote;
  text += '\n';

  // JSON gets the skipped paths as they were read; only the terminal text goes through
  // terminal_safe_join.
  Value::Array ignored;
  for (const auto& p : read->skipped) ignored.push_back(Value::string(p));
  Value value =
      Value::object({{"bundleHash", Value::string(hash)},
                     {"bytes", Value::unsigned_integer(bytes)},
                     {"canonical", Value::string(contracts::manifest_write_canonical(manifest))},
                     {"files", Value::unsigned_integer(files)},
                     {"ignored", Value::array(std::move(ignored))}});
  return CommandOutput{std::move(text), std::move(value)};
}

Result<CommandOutput, LibraryError> run_doctor_path(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(const std::string path, absolute_path_arg(line.words.at(1)));
  // The steps run in this order and the first failure wins. A folder that is not there, or not a
  // folder, is the person's input, as with `validate`.
  KESTROM_TRY_ASSIGN(const std::string volume,
                     platform::volume_info(path).transform_error(library_error_from_bundle_read));
  KESTROM_TRY_ASSIGN(auto root,
                     platform::root_open(path).transform_error(library_error_from_bundle_read));
  KESTROM_TRY_ASSIGN(auto verdict, platform::root_check_location(root).transform_error(
                                       library_error_from_bundle_read));
  KESTROM_TRY_ASSIGN(const std::string access, platform::describe_access(path).transform_error(
                                                   library_error_from_bundle_read));
  // An unsupported location does not return early. Its reason becomes part of this string, which
  // then serves both outputs, so a caller learns of the refusal from "libraryRoot" and not from an
  // error.
  const std::string library_root = verdict.supported
                                       ? std::string(texts::kDoctorSupported)
                                       : fmt::format(fmt::runtime(texts::kDoctorNotSupported),
                                                     fmt::arg("reason", verdict.reason));
  std::string text;
  // The formatted strings live in a temporary list that lasts for the whole loop, and each is
  // closed with its own newline.
  for (std::string line_text :
       {fmt::format(fmt::runtime(texts::kDoctorFilesystem),
                    fmt::arg("volume", terminal_safe_text(volume))),
        fmt::format(fmt::runtime(texts::kDoctorLibraryRoot),
                    fmt::arg("verdict", terminal_safe_text(library_root))),
        fmt::format(fmt::runtime(texts::kDoctorAccess), fmt::arg("access", access)),
        fmt::format(fmt::runtime(texts::kDoctorExecutableBit),
                    fmt::arg("bit", texts::kExecutableBitOnDisk))}) {
    text += line_text;
    text += '\n';
  }
  Value value = Value::object({{"access", Value::string(access)},
                               {"executableBitOnDisk", Value::boolean(texts::kExecutableBitOnDisk)},
                               {"filesystem", Value::string(volume)},
                               {"libraryRoot", Value::string(library_root)}});
  return CommandOutput{std::move(text), std::move(value)};
}

std::optional<LibraryError> standalone_arguments_refusal(const CommandLine& line) {
  const auto& w = line.words;
  // The exact count of 6 makes w[5] readable; a line of another length is not judged here. The
  // match is exact: `on` and `off` pass, while `ON` or `yes` is refused with that word in the
  // message.
  if (words_start(w, "library", "set-executable") && w.size() == 6 && w[5] != "on" &&
      w[5] != "off") {
    return LibraryError::input(
        fmt::format(fmt::runtime(texts::kExpectedOnOrOff), fmt::arg("word", w[5])));
  }
  // run_library_export calls line.to.value(), which throws std::bad_optional_access on an empty
  // option, so this refusal must come first. The `--path` and `--into` cases below protect
  // run_roots_rebind and run_install_review in the same way.
  if (words_start(w, "library", "export") && !line.to) {
    return LibraryError::input(std::string(texts::kToRequired));
  }
  if (words_start(w, "roots", "rebind") && !line.path) {
    return LibraryError::input(std::string(texts::kPathRequired));
  }
  if (words_start(w, "install", "review") && !line.into) {
    return LibraryError::input(std::string(texts::kIntoRequired));
  }
  return std::nullopt;
}

}  // namespace kestrom::cli
