/*
 * Builds the sentences shown for repository-synced skills and for local changes that are set
 * aside. Each function fills named placeholders in one fixed format string and returns a new
 * string, keeping no state. Arguments go in unaltered, so callers must pass text that reads well
 * in its place.
 */
#include "agents/repository_notice_texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::agents_texts {

std::string synced_skill_refused(std::string_view label, std::string_view site) {
  return fmt::format(
      "This skill is synced from {label}. Change it there, or move it to Kestrom on {site}.",
      fmt::arg("label", label), fmt::arg("site", site));
}

std::string synced_skill_conflict(std::string_view name, std::string_view label) {
  return fmt::format(
      "{name} is synced from {label}, so the change made on this computer wasn't "
      "sent.",
      fmt::arg("name", name), fmt::arg("label", label));
}

std::string change_not_set_aside(std::string_view change) {
  return fmt::format(
      "Your change to {change} couldn't be set aside, so nothing was changed on this computer.",
      fmt::arg("change", change));
}

std::string change_was_set_aside(std::string_view change, std::string_view source) {
  return fmt::format(
      "Your change to {change} was set aside, and this computer will use {source}'s version the "
      "next time it syncs.",
      fmt::arg("change", change), fmt::arg("source", source));
}

// Announces what is still to happen, while change_was_set_aside reports it as done. The source is
// followed by a possessive: "GitHub" gives "GitHub's version".
std::string change_will_be_set_aside(std::string_view change, std::string_view source) {
  return fmt::format(
      "Your change to {change} will be set aside, and this computer will use {source}'s version, "
      "the next time it syncs.",
      fmt::arg("change", change), fmt::arg("source", source));
}

}  // namespace kestrom::core::agents_texts
