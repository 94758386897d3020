// `kestrom groups list`: the account's group memberships, each with its group's record, asked
// one request at a time after the sign-in was checked on the status snapshot. Nothing changes.
#include <fmt/format.h>

#include "dispatch/host_commands.hpp"
#include "everyday/texts.hpp"
#include "follows/group_commands.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/product.hpp"
#include "output/terminal_output.hpp"
#include "sync/status_view.hpp"

namespace kestrom::cli {
namespace {

namespace texts = everyday_texts;
using contracts::json::Value;

// Any role other than "owner" or "publisher", a missing one included, falls through to the plain
// member word, so an unfamiliar role is still listed.
std::string_view membership_role_word(const Value& membership) {
  const auto role = member_text(membership, "role");
  if (role == std::optional<std::string>("owner")) return texts::kMembershipOwner;
  if (role == std::optional<std::string>("publisher")) return texts::kMembershipEditor;
  return texts::kMembershipMember;
}

}  // namespace

GroupRunResult run_groups_list(HostClient& client) {
  KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
  const Value& account = json_member(snapshot, "account");
  // Must stay ahead of the membership request: without a true signedIn the command ends here with
  // the sign-in error and asks for no groups.
  if (!member_is_true(account, "signedIn")) {
    return unexpected(require_signed_in(account, texts::kGroupsNeedAccount));
  }
  KESTROM_TRY_ASSIGN(const Value memberships,
                     host_call(client, "groups.memberships", Value::object()));
  Value listed = Value::array();
  std::string text;
  for (const Value& membership : member_elements(memberships, "memberships")) {
    const auto group_id = member_text(membership, "groupId");
    // Without a groupId there is nothing to request the record by, so the membership is left out
    // of both the text and the result.
    if (!group_id) continue;
    Value params = Value::object();
    params.set("groupId", Value::string(*group_id));
    // One failed request ends the whole command: the lines gathered so far are dropped and no
    // partial list is returned.
    KESTROM_TRY_ASSIGN(const Value reply, host_call(client, "groups.group", std::move(params)));
    const Value& group = json_member(reply, "group");
    // A record without a name is shown by its id, so the line still identifies the group.
    text += fmt::format(
        fmt::runtime(texts::kGroupListed),
        fmt::arg("name", terminal_safe_text(member_text(group, "name").value_or(*group_id))),
        fmt::arg("role", membership_role_word(membership)),
        fmt::arg("id", terminal_safe_text(*group_id)));
    Value pair = Value::object();
    pair.set("group", group);
    pair.set("membership", membership);
    listed.as_array().push_back(std::move(pair));
  }
  // Has to run before the hints are appended, since they would make the text non-empty. It also
  // covers memberships that were all skipped; "groups" is then an empty array.
  if (text.empty()) {
    text = fmt::format(fmt::runtime(texts::kNotInAnyGroup),
                       fmt::arg("page", product::kGroupsPageDisplay));
  }
  text += texts::kGroupsHints;
  Value result = Value::object();
  result.set("groups", std::move(listed));
  return CommandOutput{std::move(text), std::move(result)};
}

GroupRunResult run_groups_list_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  return run_groups_list(client);
}

}  // namespace kestrom::cli
