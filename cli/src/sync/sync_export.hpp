// `sync export <dir> [--git]`: the host writes a copy of the synced library with every earlier
// version into a folder; this sends the one request and summarises its reply.
#pragma once

#include <cstdint>
#include <string_view>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

enum class ExportHistory : std::uint8_t { Files, GitRepository };

Result<CommandOutput, core::LibraryError> run_sync_export(HostClient& client,
                                                          std::string_view folder,
                                                          ExportHistory history);

}  // namespace kestrom::cli
