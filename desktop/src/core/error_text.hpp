// The sentences the person sees for engine-client failures and host error codes.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_error.hpp"

namespace kestrom::desktop {

std::string transport_error_text(const EngineClientError& error);
std::string engine_error_text(std::string_view code, std::string_view message);

}  // namespace kestrom::desktop
