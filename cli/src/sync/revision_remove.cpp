/*
 * Removes one stored revision for good through the host, for a group's skill or a synced one. The
 * order protects the data: JSON output without prior confirmation is refused, then the person is
 * asked, and only then is the request sent. Two refusals by the host are turned into input errors
 * with their own texts, and other errors pass through unchanged.
 */
#include "sync/revision_remove.hpp"

#include <fmt/format.h>

#include "everyday/library_view.hpp"
#include "host/host_client.hpp"
#include "kestrom/platform/terminal.hpp"
#include "output/terminal_output.hpp"
#include "prompts/person_input.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = sync_texts;
using contracts::json::Value;
using core::LibraryError;

// A typed answer is a word or two; anything longer is not "yes" either.
constexpr std::size_t kAnswerLimit = 4096;

// Succeeds only on an explicit yes. A failed read, input that ends before any byte, an empty line
// and any other word all become input errors, so the caller stops before the request.
Result<void, LibraryError> removal_confirmed(const RemovalTarget& target) {
  eprint_line(target.group_id ? texts::kRemoveGroupQuestion : texts::kRemoveQuestion,
              TextStyle::Warning);
  auto answer = person_line_read(kAnswerLimit);
  if (!answer) return unexpected(LibraryError::input(answer.error().text()));
  if (answer->ended_before_any_byte || !answer_confirms(answer->line)) {
    return unexpected(LibraryError::input(std::string(texts::kRemoveNotConfirmed)));
  }
  return {};
}

}  // namespace

// The whole trimmed answer must be "y" or "yes" in any letter case: " YES " confirms, while "yes
// please" and "" do not.
bool answer_confirms(std::string_view answer) {
  std::string word(unicode_space_trimmed(answer));
  for (char& c : word) {
    // Folds ASCII letters only, so the result does not depend on the locale and other bytes stay
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

Result<CommandOutput, LibraryError> confirm_revision_remove(HostClient& client,
                                                            const RemovalTarget& target,
                                                            const std::string& revision_id,
                                                            Confirmation confirmation,
                                                            OutputForm form) {
  const bool asks = confirmation == Confirmation::Ask;
  // Unattended, nobody could answer the question: refuse before anything is sent.
  if (form == OutputForm::Json && asks) {
    return unexpected(LibraryError::input(std::string(texts::kRemoveNeedsYes)));
  }
  Value params = Value::object();
  // The same test picks the method name below. The two must agree, so that a group id goes only
  // with the group method.
  if (target.group_id) params.set("groupId", Value::string(*target.group_id));
  params.set("skillId", Value::string(target.skill_id));
  params.set("revisionId", Value::string(revision_id));
  params.set("permanent", Value::boolean(true));
  // Leaves the function on a refusal. It has to stay before host_call, because the removal is
  // permanent.
  if (asks) KESTROM_TRY(removal_confirmed(target));
  auto reply =
      host_call(client, target.group_id ? "groups.skill.revision.remove" : "sync.revision.remove",
                std::move(params));
  if (reply) return CommandOutput{std::string(texts::kRemovedForGood), std::move(*reply)};
  const std::string display = reply.error().display();
  // The code is searched for inside the displayed error text, so it is found with other words
  // around it; a change in how that text is built affects this match.
  if (display.find("revision_current") != std::string::npos) {
    return unexpected(LibraryError::input(std::string(texts::kRevisionCurrent)));
  }
  if (display.find("revision_pinned") != std::string::npos) {
    return unexpected(LibraryError::input(std::string(texts::kRevisionPinned)));
  }
  return unexpected(std::move(reply.error()));
}

// A missing id or creation time shows as empty, so an incomplete item still gets its line.
std::string removed_revision_line(const Value& item) {
  return fmt::format(fmt::runtime(texts::kRemovedRevisionLine),
                     fmt::arg("revision", member_text(item, "revisionId").value_or("")),
                     fmt::arg("created", member_text(item, "createdAt").value_or("")));
}

}  // namespace kestrom::cli
