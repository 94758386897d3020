// The checks that decide whether an agent's JSON settings can be rewritten without changing their
// meaning: the parsed form keeps one value per key and the writer keeps number texts, so a
// repeated key would lose a value and an integer beyond the 64-bit ranges is one that the
// agent's own readers may take differently from us.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrom::core::detail {

struct SettingsRewriteProblem {
  enum class Kind { RepeatedKey, WideInteger } kind;
  std::string text;  // the repeated key, or the integer's text
};

// The first problem of a well-formed JSON text, or none.
std::optional<SettingsRewriteProblem> settings_rewrite_problem(std::string_view json);

}  // namespace kestrom::core::detail
