// How the runtime checks word a refusal: a message led by its code, and the refusal itself.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "kestrom/host/profile.hpp"
#include "texts.hpp"

namespace kestrom::host {

inline std::string coded(std::string_view code, std::string_view message) {
  return fmt::format(fmt::runtime(profile_texts::kCodedMessage), fmt::arg("code", code),
                     fmt::arg("message", message));
}

inline Unexpected<RuntimeRefusal> refused(RuntimeRefusal::Kind kind, std::string message) {
  return unexpected(RuntimeRefusal{kind, std::move(message)});
}

}  // namespace kestrom::host
