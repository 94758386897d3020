// The contract of a failed command: its JSON code, exit status and message, by the error's kind.
#include "front/cli_error.hpp"

#include <fmt/format.h>

#include "front/texts.hpp"
#include "kestrom/contracts/product.hpp"

namespace kestrom::cli {
namespace {

using core::LibraryErrorKind;

// The code goes to JSON and the status to the exit. Input and Refused share both, so neither value
// alone identifies the kind.
struct KindContract {
  LibraryErrorKind kind;
  std::string_view code;
  int exit_status;
};
// kind_contract indexes this table by the kind's number, so a new kind needs its row at the same
// position.
constexpr KindContract kKindContracts[] = {
    {LibraryErrorKind::Input, "invalid_input", 2},
    {LibraryErrorKind::Refused, "invalid_input", 2},
    {LibraryErrorKind::Conflict, "review_stale", 3},
    {LibraryErrorKind::NameTaken, "name_taken", 2},
    {LibraryErrorKind::RecoveryRequired, "recovery_required", 4},
    {LibraryErrorKind::Busy, "busy", 5},
    {LibraryErrorKind::Unsupported, "unsupported", 6},
    {LibraryErrorKind::IncompatibleState, "incompatible_state", 7},
    {LibraryErrorKind::SignIn, "sign_in_required", 8},
    {LibraryErrorKind::Internal, "internal", 1},
};
// Runs at compile time. Row i must hold the kind numbered i, so swapping two rows stops the build.
constexpr bool kind_contracts_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kKindContracts); ++i) {
    if (kKindContracts[i].kind != static_cast<LibraryErrorKind>(i)) return false;
  }
  // Catches a missing or extra row at the end: ten rows require Internal to be number 9, the last
  // kind.
  return std::size(kKindContracts) == static_cast<std::size_t>(LibraryErrorKind::Internal) + 1;
}
static_assert(kind_contracts_in_kind_order(), "one row per kind, in the kinds' order");

// Needs no search or fallback because the assertion above ties each position to its kind.
const KindContract& kind_contract(LibraryErrorKind kind) {
  return kKindContracts[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string_view cli_error_code(LibraryErrorKind kind) { return kind_contract(kind).code; }

int cli_exit_status(LibraryErrorKind kind) { return kind_contract(kind).exit_status; }

// Other kinds carry a message already meant for the person, so only Internal gets the added
// wording.
std::string cli_error_message(const core::LibraryError& error) {
  if (error.kind() != LibraryErrorKind::Internal) return error.message();
  return fmt::format(fmt::runtime(front_texts::kInternalMessage),
                     fmt::arg("message", error.message()));
}

// The kind still yields "sign_in_required" and status 8; only the stop value marks it as the
// person's choice.
CommandFailure command_failure_sign_in_cancelled() {
  return CommandFailure{core::LibraryError::sign_in(std::string(front_texts::kSignInCancelled)),
                        CommandStop::SignInCancelled};
}

// Exits with status 2 through its Input kind.
CommandFailure command_failure_setup_paused() {
  return CommandFailure{core::LibraryError::input(std::string(front_texts::kSetupPaused)),
                        CommandStop::SetupPaused};
}

std::string version_banner() {
  return fmt::format(fmt::runtime(front_texts::kVersionBanner), fmt::arg("name", product::kName),
                     fmt::arg("version", product::kVersion));
}

}  // namespace kestrom::cli
