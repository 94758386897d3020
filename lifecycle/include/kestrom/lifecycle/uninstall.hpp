// The lifecycle half of `kestrom self uninstall`: what uninstalling means for this installation
// and one profile, carried out when asked, reported as text and JSON. Only the program's
// machinery is touched: skills, skill folders, local records and the account never are.
#pragma once

#include <optional>
#include <string>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/lifecycle/environment.hpp"

namespace kestrom::lifecycle {

class ServiceBackend;

enum class UninstallMode : std::uint8_t { DryRun, Apply };

struct UninstallOptions {
  std::optional<std::string> profile = std::nullopt;
  std::optional<std::string> profile_folder = std::nullopt;
  UninstallMode mode = UninstallMode::DryRun;
  bool remove_binary = false;
};

// The text, and {"channel", "done", "dryRun", "kept", "next", "planned"}.
struct UninstallReport {
  std::string text;
  contracts::json::Value json;
};

// With DryRun nothing on the computer changes (the service status is only read). `backend` is
// the platform's own when null.
Result<UninstallReport, core::LibraryError> lifecycle_uninstall(const LifecycleContext& context,
                                                                const UninstallOptions& options,
                                                                ServiceBackend* backend = nullptr);

// Deletes the program file: the line for the `done` list, or the failure.
Result<std::string, core::LibraryError> binary_remove_or_rename(LifecycleOs os,
                                                                std::string_view program_path);

}  // namespace kestrom::lifecycle
