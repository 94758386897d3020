// The texts of the state area that the areas writing their own rows of the state database put in
// their messages as the state area does.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/platform/error.hpp"

namespace kestrom::core::state_texts {

// What a platform failure contributes to a message of this area: the system's own text of a
// failed call, else the platform's whole message.
std::string platform_cause_text(const platform::PlatformError& error);

// "sync state cannot be read: {text}": a stored sync document that does not read.
std::string sync_state_unreadable(std::string_view reader_text);

}  // namespace kestrom::core::state_texts
