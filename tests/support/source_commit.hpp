// What git says of the source folder the tests were built from: the commit `--version` should
// name. Asked of git itself, not of the build, so a build that recorded the wrong commit fails;
// a commit made since the build (tests run before the next build) still passes, since the build
// then names an ancestor of the checkout's head.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/product.hpp"
#include "kestrom/platform/process.hpp"

namespace kestrom::tests {

// The short commit when the source folder is a git checkout of its own (the build's own when it
// is the head or one of its ancestors); "unknown" otherwise, or when git is missing.
inline std::string source_commit() {
  const auto git = [](std::vector<std::string> arguments) -> std::optional<std::string> {
    arguments.insert(arguments.begin(), {"-C", KESTROM_SOURCE_DIR});
    platform::ProcessRunLimits limits;
    limits.time_limit = std::chrono::seconds(30);
    auto out = platform::process_run_captured_limited("/usr/bin/git", arguments, limits);
    if (!out || out->exit_status != 0) return std::nullopt;
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  const auto top = git({"rev-parse", "--show-toplevel"});
  std::error_code ec;
  if (!top || !std::filesystem::equivalent(*top, KESTROM_SOURCE_DIR, ec)) return "unknown";
  const std::string recorded(product::build_commit());
  if (recorded != "unknown" && git({"merge-base", "--is-ancestor", recorded, "HEAD"})) {
    return recorded;
  }
  return git({"rev-parse", "--short=12", "HEAD"}).value_or("unknown");
}

}  // namespace kestrom::tests
