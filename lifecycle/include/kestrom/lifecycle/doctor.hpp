// `kestrom doctor`: a fixed sequence of read-only checks of this computer and one profile, as a
// text report and one JSON document. Problems found are findings, not failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/lifecycle/front.hpp"

namespace kestrom::lifecycle {

class ServiceBackend;

struct DoctorOptions {
  std::optional<std::string> profile = std::nullopt;
  std::optional<std::string> profile_folder = std::nullopt;
  bool offline = false;
  bool include_paths = false;
  bool verbose = false;
};

// {"detail", "host", "ms" (only when reachable), "reachable"}: the name looked up, then a TCP
// connection to port 443 of at most the first four addresses, five seconds each. Never fails.
contracts::json::Value doctor_network_check(std::string_view host);

// The rest of the first "PRETTY_NAME=" line of os-release text, its quotes taken off both ends;
// none without such a line.
std::optional<std::string> os_release_pretty_name(std::string_view text);

// {"detail", "supported", "volume"} of an existing folder.
contracts::json::Value volume_check(std::string_view folder);

// What the run needs from outside beside the context: the service backend and the network probe,
// so tests can give both.
struct DoctorSeams {
  ServiceBackend* backend = nullptr;  // the platform's own when null
  contracts::json::Value (*network_check)(std::string_view host) = &doctor_network_check;
  std::string os_release_path = "/etc/os-release";
};

Result<LifecycleOutput, core::LibraryError> run_doctor(const LifecycleContext& context,
                                                       const DoctorOptions& options,
                                                       const DoctorSeams& seams = {});

}  // namespace kestrom::lifecycle
