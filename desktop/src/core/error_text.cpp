/*
 * Turns a failure of the engine client into one sentence for the person. Failures on the desktop's
 * side map straight from their kind to a fixed text, while an error the host reported goes on by
 * its code and message. A known code picks its sentence from a table and the message is ignored;
 * only for an unknown code is the host's own message tidied and shown, or replaced by a general
 * sentence when it is blank or speaks of internals.
 */
#include "core/error_text.hpp"

#include <fmt/format.h>

#include <array>

#include "core/text.hpp"
#include "core/texts.hpp"
#include "kestrom/contracts/product.hpp"

namespace kestrom::desktop {
namespace {

struct CodeSentence {
  std::string_view code;
  std::string_view sentence;
  // The sentence names the hosted service's host in its one placeholder.
  bool names_service = false;
};

// Searched from the top with an exact, case-sensitive match. A row marked true is run through fmt,
// so its braces are filled in; the sentence of an unmarked row is returned as it stands, braces
// included.
constexpr std::array kCodeSentences = {
    CodeSentence{"busy", texts::kBusy},
    CodeSentence{"paused", texts::kPaused},
    CodeSentence{"forbidden", texts::kForbidden},
    CodeSentence{"unavailable", texts::kUnavailable, true},
    CodeSentence{"transport_unavailable", texts::kUnavailable, true},
    CodeSentence{"unsupported", texts::kUnsupported},
    CodeSentence{"rate_limited", texts::kRateLimited, true},
    CodeSentence{"review_stale", texts::kReviewStale},
    CodeSentence{"library_in_use", texts::kLibraryInUse},
    CodeSentence{"unknown_method", texts::kUnknownMethod},
    CodeSentence{"secure_storage", texts::kSecureStorage},
    CodeSentence{"sign_in_required", texts::kSignInRequired},
    CodeSentence{"account_required", texts::kSignInRequired},
    CodeSentence{"recovery_required", texts::kRecoveryRequired, true},
    CodeSentence{"legacy_app_running", texts::kLegacyAppRunning},
    CodeSentence{"agent_choices_full", texts::kAgentChoicesFull},
    CodeSentence{"incompatible_state", texts::kIncompatibleState},
};

// Messages that talk of the engine's own machinery are not shown to the person.
constexpr std::array<std::string_view, 4> kInternalWords = {"recovery", "revocation", "review",
                                                            "host"};

// The three UTF-8 bytes of the em dash, U+2014.
constexpr std::string_view kEmDash = "\xe2\x80\x94";

}  // namespace

std::string transport_error_text(const EngineClientError& error) {
  switch (error.kind) {
    case EngineClientErrorKind::EngineNotFound:
      return std::string(texts::kEngineNotFound);
    case EngineClientErrorKind::NotResponding:
      return std::string(texts::kNotResponding);
    case EngineClientErrorKind::OtherUser:
      return std::string(texts::kOtherUser);
    case EngineClientErrorKind::TimedOut:
      return std::string(texts::kTimedOut);
    case EngineClientErrorKind::UnexpectedAnswer:
      return std::string(texts::kUnexpectedAnswer);
    case EngineClientErrorKind::Host:
      return engine_error_text(error.code, error.message);
    case EngineClientErrorKind::Io:
      break;
  }
  // Io ends here, and so would a kind value outside the enum.
  return std::string(texts::kLostConnection);
}

std::string engine_error_text(std::string_view code, std::string_view message) {
  for (const auto& row : kCodeSentences) {
    if (row.code != code) continue;
    if (row.names_service) {
      return fmt::format(fmt::runtime(row.sentence), product::kProductionServiceHost);
    }
    return std::string(row.sentence);
  }
  const std::string trimmed = unicode_trim(message);
  if (trimmed.empty()) return std::string(texts::kSomethingWentWrong);
  const std::string lowered = ascii_lower(trimmed);
  // The words match anywhere in the lowered copy, inside longer words too; the text shown further
  // down keeps its own capitals.
  for (const auto word : kInternalWords) {
    if (lowered.find(word) != std::string::npos) return std::string(texts::kCouldNotComplete);
  }
  std::string out;
  // Copies byte by byte, so "a—b" becomes "a, b"; other multi-byte characters pass through whole.
  for (std::size_t at = 0; at < trimmed.size();) {
    if (trimmed.compare(at, kEmDash.size(), kEmDash) == 0) {
      out += ", ";
      at += kEmDash.size();
    } else {
      out += trimmed[at++];
    }
  }
  // The trimmed text was not empty, so `out` has a last character. "Disk is full" gains a full
  // stop, "Try again?" stays.
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

}  // namespace kestrom::desktop
