// Finishing an install whose new version is in place: the prior version is preserved outside
// the destination and recorded, the transaction folder cleared, the skill recorded and the
// review marked applied. Starts from whatever phase the operation reached; moves nothing twice.
#pragma once

#include <string>
#include <string_view>

#include "install/context.hpp"
#include "install/operation.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

// "recovery/<op id>" in the engine state directory.
std::string retained_folder(std::string_view op_id);

Result<InstallOutcome, LibraryError> install_finish(InstallContext& ctx,
                                                    const platform::RootHandle& root,
                                                    InstallOperation& operation,
                                                    const contracts::ValidatedManifest& manifest);

}  // namespace kestrom::core::detail
