// The response decoders, the page reader, the stored-refusal readers, the scope normal form and
// the account readers.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "sync/account_readers.hpp"
#include "sync/decoders.hpp"
#include "sync/guards.hpp"

namespace kestrom::core {
namespace {

namespace json = contracts::json;

// Literal response bodies, some paired with a status, go through the decoders and readers, and the
// tests check the value or the error that comes out. Plain decoders report failures as text, which
// protocol_on_failure wraps into a SyncError. Stored refusals and account answers also weigh the
// HTTP status, so the same body can give different results.
TEST(Decoders, CheckTheBodyBeforeItsShape) {
  const std::string change_page =
      R"({"events":[],"nextCursor":"c","hasMore":false,"cursorExpiresAt":"2026-01-01T00:00:00Z"})";
  // A trailing newline is accepted, whereas a second JSON value after the first is refused.
  EXPECT_TRUE(decode_changes(change_page + "\n"));
  EXPECT_EQ(decode_changes(R"({} {})").error(), "trailing data after JSON");
  EXPECT_TRUE(decode_changes("[1,2]").error().starts_with("response shape: "));
  // With its two quotes the string is 6 MiB plus one byte. It is valid JSON and UTF-8, so size is
  // what gets it refused, and decode_changes reports that before any shape error.
  const std::string oversized = "\"" + std::string(6 * 1024 * 1024 - 1, 'a') + "\"";
  EXPECT_EQ(decode_changes(oversized).error(), "response is not bounded UTF-8");
  EXPECT_EQ(decode_json_value(oversized).error(), "response is not bounded UTF-8");
  EXPECT_TRUE(decode_error_envelope("<html></html>").error().starts_with("malformed JSON: "));

  auto as_protocol = protocol_on_failure(decode_cloud_skill("[]"));
  ASSERT_FALSE(as_protocol);
  EXPECT_EQ(as_protocol.error().kind(), SyncError::Kind::Protocol);
  EXPECT_TRUE(sync_error_display(as_protocol.error())
                  .starts_with("the service response could not be verified: response shape: "));
}

TEST(Decoders, PagesMustNameTheirNextCursor) {
  // An explicit null cursor is accepted, but leaving the key out is an error, so a page cut short
  // is not mistaken for the last one.
  EXPECT_TRUE(wire_page_read<contracts::Conflict>(R"({"items":[],"nextCursor":null})"));
  EXPECT_EQ(wire_page_read<contracts::Conflict>(R"({"items":[]})").error(),
            "page omits nextCursor");
  EXPECT_EQ(wire_page_read<contracts::Conflict>(R"([])").error(), "page is not an object");
  EXPECT_TRUE(wire_page_read<contracts::Conflict>(R"({"items":[1],"nextCursor":null})")
                  .error()
                  .starts_with("page: "));
}

TEST(Decoders, StoredRefusalsOfHostedOperations) {
  contracts::HostedOperation op;
  op.response =
      R"({"error":{"code":"invalid_request","details":{"fields":["title",3,"summary"]}}})";
  // With a 201 the stored body yields no error code, yet its fields are still read; the number 3
  // among them is skipped because it is not a string.
  op.response_status = 201;
  EXPECT_EQ(hosted_error_code(op), std::nullopt);
  EXPECT_EQ(hosted_error_fields(op), (std::vector<std::string>{"title", "summary"}));
  op.response_status = 400;
  EXPECT_EQ(hosted_error_code(op), "invalid_request");
  op.response = "not json";
  EXPECT_EQ(hosted_error_code(op), std::nullopt);
  EXPECT_TRUE(hosted_error_fields(op).empty());
  // The status is still 400 and the fields are well formed, so the changed code is what empties
  // the list.
  op.response = R"({"error":{"code":"conflict","details":{"fields":["title"]}}})";
  EXPECT_TRUE(hosted_error_fields(op).empty());
}

TEST(ScopeText, SortedWithoutRepeats) {
  const std::vector<std::string> scopes = {"skills:write", "groups:publish", "skills:write"};
  EXPECT_EQ(scope_text_normal_form(scopes), "groups:publish skills:write");
  // No scopes gives nullopt, not an empty string.
  EXPECT_EQ(scope_text_normal_form({}), std::nullopt);
}

TEST(AccountReaders, FolderNamesCategoriesAndRemovedVersions) {
  const std::string id = "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d";
  // A title with nothing usable falls back to "skill-" and the first eight characters of the id.
  // So does "con", a reserved device name on Windows.
  EXPECT_EQ(received_install_name(id, "!!!"), "skill-1a2b3c4d");
  EXPECT_EQ(received_install_name(id, "con"), "skill-1a2b3c4d");
  EXPECT_EQ(received_install_name(id, "Code Review"), "code-review");

  EXPECT_EQ(failure_category("forbidden"), "permission");
  EXPECT_EQ(failure_category("recovery_required"), "storage");
  EXPECT_EQ(failure_category("membership_revoked"), "authentication");
  // A code without a category of its own falls to "unknown".
  EXPECT_EQ(failure_category("busy"), "unknown");

  const LibraryError removed = revision_removed_error();
  EXPECT_EQ(sync_error_code(SyncError(removed)), "revision_removed");
  EXPECT_EQ(removed.message(), "That version was removed and can't be restored.");
}

TEST(AccountReaders, RefusedDeviceAndPreferenceAnswers) {
  const std::string envelope =
      R"({"error":{"code":"nope","message":"no","requestId":"r","details":null,"retryable":true}})";
  // The two readers differ on purpose-built input: for a 503 with a readable envelope, the device
  // page reports unavailable while preferences pass on the remote error.
  EXPECT_EQ(device_page_error(503, envelope), SyncError::unavailable("the service answered 503"));
  EXPECT_EQ(sync_preferences_decode(503, envelope).kind(), SyncError::Kind::Remote);
  // For an empty 429 the roles swap: the device page builds a retryable rate_limited error itself,
  // and preferences report unavailable.
  const SyncError busy = device_page_error(429, "");
  ASSERT_EQ(busy.kind(), SyncError::Kind::Remote);
  EXPECT_EQ(busy.remote_error()->code, "rate_limited");
  EXPECT_EQ(busy.remote_error()->message, "The service is busy.");
  EXPECT_TRUE(busy.remote_error()->retryable);
  EXPECT_EQ(sync_preferences_decode(429, ""), SyncError::unavailable("the service answered 429"));
  const SyncError html = sync_preferences_decode(404, "<html>");
  ASSERT_EQ(html.kind(), SyncError::Kind::Protocol);
  // Only the start is compared, since parser detail may follow it.
  EXPECT_TRUE(html.message().starts_with(
      "preferences response 404: the service response could not be verified: malformed JSON"))
      << html.message();
  EXPECT_EQ(device_page_error(404, "<html>").kind(), SyncError::Kind::Protocol);

  // The unknown key is dropped and absent ones are written as null, so the summary has the same
  // keys whatever the input carried.
  const json::Value summary = device_summary_from_value(
      *json::value_from_json(R"({"deviceId":"d","extra":1,"role":"owner"})"));
  EXPECT_EQ(json::to_json(summary),
            R"({"capabilities":null,"clientId":null,"deviceId":"d","lastSeenAt":null,"name":null,)"
            R"("platform":null,"role":"owner","status":null})");
}

}  // namespace
}  // namespace kestrom::core
