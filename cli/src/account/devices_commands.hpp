// The runners of the `devices` commands, and the listing that the guided setup also reads.
#pragma once

#include <cstdint>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

enum class DeviceListing : std::uint8_t { ActiveOnly, All };
enum class DeviceIds : std::uint8_t { Hidden, Shown };

// Every page of the account's devices, this computer marked; prints nothing itself.
Result<CommandOutput, core::LibraryError> run_devices_list(HostClient& client,
                                                           DeviceListing listing, DeviceIds ids);

Result<CommandOutput, core::LibraryError> run_devices_list_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_devices_revoke_command(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_devices_delete_command(const CommandLine& line);

}  // namespace kestrom::cli
