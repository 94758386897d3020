// The `devices` commands: the account's computers as the host lists them, and the disconnection
// and deletion of another one. Everything they know comes from `auth.status` and `devices.list`;
// every change is the host's `devices.revoke` or `devices.delete`.
//
// Order of a change, so that nothing is sent for a listing that no longer holds:
// 1. the refusals that need no reply, before connecting;
// 2. every page of the listing, between two identical readings of the signed-in identity;
// 3. the person's confirmation (unless --yes);
// 4. a third reading of the identity, then the one change request.
#include "account/devices_commands.hpp"

#include <fmt/format.h>

#include <set>

#include "account/texts.hpp"
#include "dispatch/host_commands.hpp"
#include "everyday/library_view.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/terminal.hpp"
#include "output/terminal_output.hpp"
#include "prompts/person_input.hpp"
#include "sync/revision_remove.hpp"
#include "sync/status_view.hpp"

namespace kestrom::cli {
namespace {

namespace texts = account_texts;
using contracts::json::Value;
using core::LibraryError;

// A page holding more items than this is refused as incomplete, not cut short.
constexpr std::size_t kPageItemLimit = 100;
// So one collection reads at most this many pages, and the last of them must end the listing.
constexpr std::size_t kCursorLimit = 100;
// Shorter prefixes of an id would pick a device by chance.
constexpr std::size_t kIdPrefixMinimum = 8;
constexpr std::size_t kDeviceAnswerLimit = 4096;
// The two statuses the commands act on. A summary with any other status, or none, counts as
// neither: it is hidden from the default listing and cannot be deleted.
constexpr std::string_view kActive = "active";
constexpr std::string_view kRevoked = "revoked";

// Who the host is signed in as, and on which device. Equality compares both members, so the same
// account under a new device id counts as a change.
struct DeviceIdentity {
  std::string account_id;
  std::string device_id;
  bool operator==(const DeviceIdentity&) const = default;
};

// The whole listing with the identity it was read under. The two stay together because a change is
// sent only after that identity has been read again and found equal.
struct DeviceCollection {
  DeviceIdentity identity;
  Value::Array summaries;
};

// A value that is absent, not text or empty shows as "unknown"; every shown value is made safe.
std::string shown(const Value& summary, std::string_view key) {
  const auto text = member_text(summary, key);
  if (!text || text->empty()) return std::string(texts::kDeviceUnknown);
  return terminal_safe_text(*text);
}

// A missing status matches nothing, so "not active" does not imply "revoked".
bool status_is(const Value& summary, std::string_view status) {
  const auto text = member_text(summary, "status");
  return text && *text == status;
}

// A signed-in reply must carry both ids, and neither may be empty: two readings with blank ids
// would compare equal and prove nothing.
Result<DeviceIdentity, LibraryError> devices_account_identity(const Value& status_reply) {
  const Value& account = json_member(status_reply, "account");
  if (!member_is_true(account, "signedIn")) {
    return unexpected(require_signed_in(account, texts::kDevicesSignIn));
  }
  auto account_id = member_text(json_member(account, "account"), "accountId");
  auto device_id = member_text(account, "deviceId");
  if (!account_id || account_id->empty() || !device_id || device_id->empty()) {
    return unexpected(LibraryError::internal(std::string(texts::kIncompleteIdentity)));
  }
  return DeviceIdentity{std::move(*account_id), std::move(*device_id)};
}

// Asks the host afresh at each call, with nothing kept between calls; the comparison before and
// after a listing depends on that.
Result<DeviceIdentity, LibraryError> identity_read(HostClient& client) {
  KESTROM_TRY_ASSIGN(const Value reply, host_call(client, "auth.status", Value::object()));
  return devices_account_identity(reply);
}

// The identity read again must be the one the listing was made under.
Result<void, LibraryError> identity_unchanged(HostClient& client, const DeviceIdentity& before) {
  KESTROM_TRY_ASSIGN(const DeviceIdentity now, identity_read(client));
  if (now != before)
    return unexpected(LibraryError::conflict(std::string(texts::kIdentityChanged)));
  return {};
}

// Follows the cursors until the host sends a null one, and gives either the whole listing or an
// error, never a partial one. With at most 100 pages of 100 items, a collection holds at most
// 10,000 summaries.
Result<DeviceCollection, LibraryError> fetch_device_summaries(HostClient& client) {
  DeviceCollection collection;
  KESTROM_TRY_ASSIGN(collection.identity, identity_read(client));
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    Value params = Value::object();
    // The first request carries no cursor, which asks for the first page.
    if (cursor) params.set("cursor", Value::string(*cursor));
    KESTROM_TRY_ASSIGN(Value page, host_call(client, "devices.list", std::move(params)));
    const Value* items = page.is_object() ? page.find("items") : nullptr;
    if (items == nullptr || !items->is_array() || items->as_array().size() > kPageItemLimit) {
      return unexpected(LibraryError::internal(std::string(texts::kIncompletePage)));
    }
    for (const Value& item : items->as_array()) {
      // An id is required of every summary. Later code relies on it, as run_devices_revoke_command
      // reads the target's id without checking for its absence.
      const auto id = member_text(item, "deviceId");
      if (!item.is_object() || !id || id->empty()) {
        return unexpected(LibraryError::internal(std::string(texts::kIncompleteSummary)));
      }
      // Copied because the page is only read here and the marker has to be set on the summary.
      Value summary = item;
      // The marker is ours: whatever the host sent for it is replaced.
      summary.set("isCurrentDevice", Value::boolean(*id == collection.identity.device_id));
      collection.summaries.push_back(std::move(summary));
    }
    // A missing `nextCursor` is an error, while null is the proper end. Taking the first for the
    // second would let a cut-off listing pass as complete.
    const Value* next = page.find("nextCursor");
    if (next == nullptr) {
      return unexpected(LibraryError::internal(std::string(texts::kNoPagination)));
    }
    if (next->is_null()) break;
    if (!next->is_string() || next->as_string().empty()) {
      return unexpected(LibraryError::internal(std::string(texts::kInvalidCursor)));
    }
    const std::string next_cursor(next->as_string());
    // A cursor seen before would send the loop round the same pages. The count bounds the rest:
    // the 99th new cursor still leads to page 100, but a cursor on page 100 brings the set to 100
    // and ends in an error.
    if (!seen.insert(next_cursor).second || seen.size() >= kCursorLimit) {
      return unexpected(LibraryError::internal(std::string(texts::kPaginationUnfinished)));
    }
    cursor = next_cursor;
  }
  // The pages come from separate calls, so a sign-in or sign-out between them could mix two
  // accounts; the second reading turns that into a conflict.
  KESTROM_TRY(identity_unchanged(client, collection.identity));
  return collection;
}

// The prompt goes to standard error as one text; only "y" or "yes" (any case, blanks around)
// goes on.
Result<void, LibraryError> change_confirmed(std::string prompt) {
  prompt += texts::kTypeYToContinue;
  eprint_line(prompt, TextStyle::Warning);
  auto answer = person_line_read(kDeviceAnswerLimit);
  if (!answer) return unexpected(LibraryError::input(answer.error().text()));
  // Input that ends before any byte is a refusal like any other answer that does not confirm, so a
  // closed standard input changes nothing.
  if (answer->ended_before_any_byte || !answer_confirms(answer->line)) {
    return unexpected(LibraryError::input(std::string(texts::kDeviceNotConfirmed)));
  }
  return {};
}

// A busy failure leaves the change's outcome open: the person is told to run it again, on a line
// of its own; the host's message, which comes from outside, is made safe to show.
LibraryError change_failure(LibraryError error, std::string_view unconfirmed) {
  // Errors of any other kind pass through with their own text.
  if (error.kind() != core::LibraryErrorKind::Busy) return error;
  return LibraryError::busy_of_lines(fmt::format(
      fmt::runtime(unconfirmed), fmt::arg("message", terminal_safe_text(error.message()))));
}

// `lowered` is the query already in lower case. It may match the start of the id, if it is long
// enough, or the whole name, never part of a name: "laptop" finds " Laptop " but not "Laptop 2".
// The id is compared as the host sent it.
bool device_matches_query(const Value& summary, std::string_view lowered, bool long_enough) {
  const auto id = member_text(summary, "deviceId");
  if (long_enough && id && id->starts_with(lowered)) return true;
  const auto name = member_text(summary, "name");
  return name && core::text_lower_full(unicode_space_trimmed(*name)) == lowered;
}

// Removes the others in place, summaries without a readable status among them.
void retain_active_items(Value::Array& summaries) {
  std::erase_if(summaries, [](const Value& summary) { return !status_is(summary, kActive); });
}

// Lists each candidate on its own line with its platform and last contact, so that devices of one
// name can be told apart. The ids are added only when asked for.
std::string ambiguity_message(std::string_view query, const std::vector<const Value*>& matches,
                              DeviceIds ids) {
  std::string message = fmt::format(fmt::runtime(texts::kSeveralDevicesMatch),
                                    fmt::arg("query", terminal_safe_text(query)));
  for (const Value* match : matches) {
    message += '\n';
    message += fmt::format(fmt::runtime(texts::kAmbiguousDeviceLine),
                           fmt::arg("name", shown(*match, "name")),
                           fmt::arg("platform", shown(*match, "platform")),
                           fmt::arg("seen", shown(*match, "lastSeenAt")));
    if (ids == DeviceIds::Shown) message += " " + shown(*match, "deviceId");
  }
  message += '\n';
  message += texts::kAmbiguousNothingChanged;
  return message;
}

// Steps 4 to 6 of choosing the device to disconnect: an exact id, else a unique match by id
// prefix or name, active matches first.
Result<const Value*, LibraryError> revoke_target(const Value::Array& summaries,
                                                 std::string_view query, DeviceIds ids) {
  // An exact id wins before anything else, whatever the device's status and however short the
  // query. The query is compared here as given, not in lower case.
  for (const Value& summary : summaries) {
    if (member_text(summary, "deviceId") == std::optional<std::string>(query)) return &summary;
  }
  const std::string lowered = core::text_lower_full(query);
  const bool long_enough = lowered.size() >= kIdPrefixMinimum;
  std::vector<const Value*> matches;
  for (const Value& summary : summaries) {
    if (device_matches_query(summary, lowered, long_enough)) matches.push_back(&summary);
  }
  // Disconnected matches give way only when an active one exists. One active and two revoked
  // devices named "laptop" leave a single match; with two revoked ones alone both stay, and the
  // query is ambiguous.
  if (std::any_of(matches.begin(), matches.end(),
                  [](const Value* m) { return status_is(*m, kActive); })) {
    std::erase_if(matches, [](const Value* m) { return !status_is(*m, kActive); });
  }
  // The pointer returned refers into `summaries`, so the caller must keep the collection alive and
  // unchanged while using it.
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return unexpected(LibraryError::input_of_lines(ambiguity_message(query, matches, ids)));
  }
  // Reached only when nothing matched. It tells a short id prefix from a wrong name: "3f2a" has 4
  // characters, so it was not tried as a prefix, and if some id starts with it the person is told
  // the minimum of 8.
  const bool short_prefix_of_an_id =
      !long_enough && std::any_of(summaries.begin(), summaries.end(), [&](const Value& s) {
        const auto id = member_text(s, "deviceId");
        return id && id->starts_with(lowered);
      });
  if (short_prefix_of_an_id) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kShortIdPrefix), fmt::arg("minimum", kIdPrefixMinimum))));
  }
  return unexpected(LibraryError::input(fmt::format(fmt::runtime(texts::kNoDeviceMatches),
                                                    fmt::arg("query", terminal_safe_text(query)))));
}

DeviceIds ids_of(const CommandLine& line) {
  return line.verbose ? DeviceIds::Shown : DeviceIds::Hidden;
}

}  // namespace

// Takes a client that is already connected, and filters only after the whole listing has been read
// and checked. The text and the value are both made from the filtered summaries, so they show the
// same devices.
Result<CommandOutput, LibraryError> run_devices_list(HostClient& client, DeviceListing listing,
                                                     DeviceIds ids) {
  KESTROM_TRY_ASSIGN(DeviceCollection collection, fetch_device_summaries(client));
  if (listing == DeviceListing::ActiveOnly) retain_active_items(collection.summaries);
  std::string text;
  // An empty view is not an error: this line stands in for the devices, and the closing text still
  // follows.
  if (collection.summaries.empty()) text = texts::kNoDevicesInView;
  for (const Value& summary : collection.summaries) {
    text += fmt::format(
        fmt::runtime(texts::kDeviceNameLine), fmt::arg("name", shown(summary, "name")),
        fmt::arg("marker", member_is_true(summary, "isCurrentDevice") ? texts::kThisDeviceMarker
                                                                      : std::string_view()));
    text += fmt::format(fmt::runtime(texts::kDevicePlatformLine),
                        fmt::arg("platform", shown(summary, "platform")),
                        fmt::arg("status", shown(summary, "status")));
    text += fmt::format(fmt::runtime(texts::kDeviceContactLine),
                        fmt::arg("seen", shown(summary, "lastSeenAt")));
    if (ids == DeviceIds::Shown) {
      text += fmt::format(fmt::runtime(texts::kDeviceIdLine),
                          fmt::arg("id", shown(summary, "deviceId")));
    }
  }
  text += texts::kDevicesClosing;
  Value value = Value::object();
  value.set("items", Value::array(std::move(collection.summaries)));
  // Always null, because the pages have been joined into one and there is nothing further to
  // fetch.
  value.set("nextCursor", Value());
  return CommandOutput{std::move(text), std::move(value)};
}

Result<CommandOutput, LibraryError> run_devices_list_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  return run_devices_list(client, line.all ? DeviceListing::All : DeviceListing::ActiveOnly,
                          ids_of(line));
}

// Accepts an id, an id prefix or a name, and settles it to one device before anything is asked or
// sent. A device already disconnected is not refused: the request is sent all the same, and only
// the wording differs.
Result<CommandOutput, LibraryError> run_devices_revoke_command(const CommandLine& line) {
  // The question cannot be combined with --json, so the consent has to come from the command line.
  if (line.json && !line.yes) {
    return unexpected(LibraryError::input(std::string(texts::kRevokeNeedsYes)));
  }
  // The third word names the device. The index is not checked here, so the parse must have
  // supplied that word.
  const std::string query(unicode_space_trimmed(line.words[2]));
  if (query.empty()) return unexpected(LibraryError::input(std::string(texts::kNameTheDevice)));
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(const DeviceCollection collection, fetch_device_summaries(client));
  KESTROM_TRY_ASSIGN(const Value* found, revoke_target(collection.summaries, query, ids_of(line)));
  const Value target = *found;
  // This marker was set by fetch_device_summaries from the signed-in identity, so it does not
  // depend on what the host claimed.
  if (member_is_true(target, "isCurrentDevice")) {
    return unexpected(LibraryError::input(std::string(texts::kRevokeThisComputer)));
  }
  // Taken from the listing before the change, since afterwards the reply says "revoked" in either
  // case. It picks the note in the question and the closing sentence.
  const bool was_active = status_is(target, kActive);
  const std::string name = shown(target, "name");
  // Always present, because the fetch refuses a summary without an id. The raw id is kept for the
  // request and the comparison; the shown form is only for display.
  const std::string id = *member_text(target, "deviceId");
  if (!line.yes) {
    std::string prompt = fmt::format(
        fmt::runtime(texts::kRevokeQuestion), fmt::arg("name", name),
        fmt::arg("note", was_active ? texts::kRevokeNoteActive : texts::kRevokeNoteDisconnected));
    prompt += fmt::format(fmt::runtime(texts::kPromptPlatformLine),
                          fmt::arg("platform", shown(target, "platform")));
    prompt += fmt::format(fmt::runtime(texts::kDeviceContactLine),
                          fmt::arg("seen", shown(target, "lastSeenAt")));
    if (line.verbose) {
      prompt += fmt::format(fmt::runtime(texts::kDeviceIdLine),
                            fmt::arg("id", shown(target, "deviceId")));
    }
    KESTROM_TRY(change_confirmed(std::move(prompt)));
  }
  // The person may have taken any time to answer, so the account could have changed since the
  // listing. Moving this above the question would leave that wait unchecked.
  KESTROM_TRY(identity_unchanged(client, collection.identity));
  Value params = Value::object();
  params.set("deviceId", Value::string(id));
  auto reply = host_call(client, "devices.revoke", std::move(params));
  if (!reply) {
    return unexpected(change_failure(std::move(reply.error()), texts::kRevokeUnconfirmed));
  }
  // Success is reported only when the reply names the same device and gives it as revoked; a reply
  // that merely arrived is not enough.
  if (member_text(*reply, "deviceId") != std::optional<std::string>(id) ||
      !status_is(*reply, kRevoked)) {
    return unexpected(LibraryError::internal(std::string(texts::kUnexpectedDevice)));
  }
  std::string text =
      fmt::format(fmt::runtime(was_active ? texts::kDisconnected : texts::kAlreadyDisconnected),
                  fmt::arg("name", name));
  if (line.verbose) {
    text += fmt::format(fmt::runtime(texts::kDeviceIdLine), fmt::arg("id", terminal_safe_text(id)));
  }
  return CommandOutput{std::move(text), std::move(*reply)};
}

// Stricter than disconnecting: only a full id is taken, never a name or prefix, and the device
// must already be revoked if it is still listed.
Result<CommandOutput, LibraryError> run_devices_delete_command(const CommandLine& line) {
  if (line.json && !line.yes) {
    return unexpected(LibraryError::input(std::string(texts::kDeleteNeedsYes)));
  }
  const std::string& id = line.words[2];
  if (!contracts::is_uuid(id)) {
    return unexpected(LibraryError::input(std::string(texts::kUseFullDeviceId)));
  }
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(const DeviceCollection collection, fetch_device_summaries(client));
  // Checked against the identity, not the listing, so this computer is refused even if no summary
  // mentions it.
  if (id == collection.identity.device_id) {
    return unexpected(LibraryError::input(std::string(texts::kDeleteThisComputer)));
  }
  // Stands when the loop finds no such device. That is no refusal: the request still goes to the
  // host, and the question tells the person that the device is not in the listing.
  std::string description(texts::kNoLongerListed);
  for (const Value& summary : collection.summaries) {
    if (member_text(summary, "deviceId") != std::optional<std::string>(id)) continue;
    // Anything but "revoked" stops the command, a missing status included, so a device has to be
    // disconnected before it can be deleted.
    if (!status_is(summary, kRevoked)) {
      return unexpected(LibraryError::input(
          fmt::format(fmt::runtime(texts::kDisconnectFirst), fmt::arg("id", id))));
    }
    // Replaces the default text with what the person needs to recognise the device: its name,
    // platform and last contact.
    description = shown(summary, "name") + "\n";
    description += fmt::format(fmt::runtime(texts::kPromptPlatformLine),
                               fmt::arg("platform", shown(summary, "platform")));
    description += fmt::format(fmt::runtime(texts::kDeviceContactLine),
                               fmt::arg("seen", shown(summary, "lastSeenAt")));
    break;
  }
  if (!line.yes) {
    std::string prompt(texts::kDeleteQuestion);
    prompt += description;
    // Always shown here, unlike in the disconnection's question, where it needs --verbose: the id
    // is what the person typed, and for an unlisted device it is all there is to check.
    prompt += fmt::format(fmt::runtime(texts::kDeviceIdLine), fmt::arg("id", id));
    prompt += texts::kDeleteKeeps;
    KESTROM_TRY(change_confirmed(std::move(prompt)));
  }
  KESTROM_TRY(identity_unchanged(client, collection.identity));
  Value params = Value::object();
  params.set("deviceId", Value::string(id));
  // Sent on every path that gets this far, since by now either --yes was given or the person has
  // confirmed.
  params.set("confirm", Value::boolean(true));
  auto reply = host_call(client, "devices.delete", std::move(params));
  if (!reply) {
    return unexpected(change_failure(std::move(reply.error()), texts::kDeletionUnconfirmed));
  }
  // The reply must name the same id and carry `deleted` as a true boolean. A missing member or
  // another type counts as an unexpected answer, not as a deletion.
  const Value& deleted = json_member(*reply, "deleted");
  if (member_text(*reply, "deviceId") != std::optional<std::string>(id) || !deleted.is_bool() ||
      !deleted.as_bool()) {
    return unexpected(LibraryError::internal(std::string(texts::kUnexpectedDeletion)));
  }
  return CommandOutput{fmt::format(fmt::runtime(texts::kDeletedRegistration), fmt::arg("id", id)),
                       std::move(*reply)};
}

}  // namespace kestrom::cli
