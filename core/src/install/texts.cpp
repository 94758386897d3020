#include "kestrom/core/install/texts.hpp"

namespace kestrom::core::install_text {
namespace {

std::string with_saved_copies(std::string_view head, const std::optional<std::string>& location) {
  std::string text(head);
  if (location) {
    text += "; the other copies from this install are saved in ";
    text += *location;
  }
  return text;
}

}  // namespace

std::string git_checkout_message(std::string_view name) {
  std::string text(name);
  text += kGitCheckoutSuffix;
  return text;
}

std::string in_use_message(std::string_view destination, std::string_view holders,
                           std::string_view busy_message) {
  std::string text(destination);
  text += " is in use by ";
  text += holders.empty() ? std::string_view("another program") : holders;
  text += "; nothing was changed. Close it (or wait) and apply the same review again. (";
  text += busy_message;
  text += ")";
  return text;
}

std::string two_step_both_failed(std::string_view bundle_error, std::string_view restore_error,
                                 std::string_view txn_path) {
  std::string text = "bundle rename failed (";
  text += bundle_error;
  text += ") and restoring the prior version failed (";
  text += restore_error;
  text += "); both versions are retained in ";
  text += txn_path;
  return text;
}

std::string per_file_both_failed(std::string_view replace_error, std::string_view restore_error,
                                 std::string_view old_path) {
  std::string text = "per-file replacement stopped (";
  text += replace_error;
  text += ") and restoring the prior files failed (";
  text += restore_error;
  text += "); the prior version is kept in ";
  text += old_path;
  return text;
}

std::string outcome_text_install_complete(const std::optional<std::string>& location) {
  return with_saved_copies(
      "your folder was left as it is and matches what you reviewed, so the install is complete",
      location);
}

std::string outcome_text_nothing_installed(const std::optional<std::string>& location) {
  return with_saved_copies("your folder was left as it is and nothing was installed", location);
}

}  // namespace kestrom::core::install_text
