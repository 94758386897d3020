// The readers of the service's publication records, row by row: each refuses with its one text,
// and the views of stored hosted operations.
#include <gtest/gtest.h>

#include <string>

#include "kestrom/contracts/json.hpp"
#include "kestrom/core/publish.hpp"

namespace kestrom::core {
namespace {

namespace json = contracts::json;
using json::Value;

constexpr std::string_view kIssuer = "https://kestrom.example";
constexpr std::string_view kA = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kB = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kC = "33333333-3333-4333-8333-333333333333";
const std::string kHash(64, 'a');

Value parsed(std::string_view text) {
  auto value = json::value_from_json(text);
  if (!value) std::abort();
  return std::move(*value);
}

// A draft as the service sends it, with one member's JSON text replaced.
std::string draft_text(std::string_view key = "", std::string_view json_value = "") {
  Value draft = parsed(fmt::format(
      R"({{"publicationId":"{}","version":1,"skillId":"{}","revisionId":"{}","title":"Demo",)"
      R"("summary":"A demo.","license":"MIT","sourceCredit":null,"currentReleaseId":null,)"
      R"("status":"draft"}})",
      kA, kB, kC));
  if (!key.empty()) draft.set(std::string(key), parsed(json_value));
  return json::to_json(draft);
}

std::string release_text(std::string_view key = "", std::string_view json_value = "") {
  Value release = parsed(fmt::format(
      R"({{"publicationId":"{}","releaseId":"{}","title":"Demo","summary":"","license":"MIT",)"
      R"("sourceCredit":null,"publisher":{{"displayName":"Ada","profileUrl":null}},)"
      R"("bundleHash":"{}","publishedAt":"2024-02-03T04:05:06Z"}})",
      kA, kB, kHash));
  if (!key.empty()) release.set(std::string(key), parsed(json_value));
  return json::to_json(release);
}

struct ReaderCase {
  std::string name;
  std::string value;
  bool accepted;
};

std::string refusal_of(const Result<Value, SyncError>& read) {
  return read ? std::string() : read.error().message();
}

TEST(PublicationRecords, DraftReaderRefusesWithDraft) {
  const std::string title_100(100, 'x');
  std::string wide_title;
  for (int i = 0; i < 100; ++i) wide_title += "\u00e9";  // 100 characters, 200 bytes
  const ReaderCase cases[] = {
      {"whole", draft_text(), true},
      {"version 1", draft_text("version", "1"), true},
      {"version at the top", draft_text("version", "2147483647"), true},
      {"version 0", draft_text("version", "0"), false},
      {"version past the top", draft_text("version", "2147483648"), false},
      {"version as a fraction", draft_text("version", "1.0"), false},
      {"empty summary", draft_text("summary", R"("")"), true},
      {"empty title", draft_text("title", R"("")"), false},
      {"empty license", draft_text("license", R"("")"), false},
      {"title of 100 wide characters", draft_text("title", "\"" + wide_title + "\""), true},
      {"title of 101", draft_text("title", "\"" + title_100 + "x\""), false},
      {"title as a number", draft_text("title", "7"), false},
      {"credit as a number", draft_text("sourceCredit", "7"), false},
      {"unknown status", draft_text("status", R"("gone")"), false},
      {"upper-case id", draft_text("skillId", R"("22222222-2222-4222-8222-22222222222A")"), false},
      {"missing key", R"({"publicationId":"x"})", false},
  };
  for (const auto& c : cases) {
    const auto read = draft_from_value(parsed(c.value));
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(refusal_of(read), "draft") << c.name;
    }
  }
  // The reduced copy holds exactly the ten keys.
  Value extra = parsed(draft_text());
  extra.set("cursor", Value::string("c"));
  const auto reduced = draft_from_value(extra);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->as_object().size(), 10u);
  EXPECT_EQ(reduced->find("cursor"), nullptr);
}

TEST(PublicationRecords, ReleaseAndPublisherReadersRefuseWithTheirTexts) {
  std::string deep = "1";
  for (int i = 0; i < 31; ++i) deep = "[" + deep + "]";  // the innermost value at depth 32
  std::string shallow = "1";
  for (int i = 0; i < 30; ++i) shallow = "[" + shallow + "]";  // depth 31
  struct Case {
    std::string name;
    std::string value;
    std::string refusal;  // empty when accepted
  };
  const Case cases[] = {
      {"whole", release_text(), ""},
      {"publisher with an email",
       release_text("publisher", R"({"displayName":"Ada","profileUrl":null,"email":"a@b"})"),
       "release"},
      {"nested device id", release_text("extra", R"({"x":[{"deviceId":"d"}]})"), "release"},
      {"value at depth 32", release_text("extra", deep), "release"},
      {"value at depth 31", release_text("extra", shallow), ""},
      {"profile without a scheme",
       release_text("publisher", R"({"displayName":"Ada","profileUrl":"ada"})"), "attribution"},
      {"publisher without a name", release_text("publisher", R"({"profileUrl":null})"),
       "attribution"},
      {"short bundle hash", release_text("bundleHash", R"("abc")"), "release"},
      {"local time", release_text("publishedAt", R"("2024-02-03T04:05:06+01:00")"), "release"},
  };
  for (const auto& c : cases) {
    const auto read = release_from_value(parsed(c.value));
    EXPECT_EQ(refusal_of(read), c.refusal) << c.name;
  }
  const auto reduced = release_from_value(parsed(release_text("extra", "1")));
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->as_object().size(), 9u);
  EXPECT_EQ(refusal_of(publisher_from_value(parsed(R"({"displayName":"Ada","profileUrl":7})"))),
            "attribution");
}

TEST(PublicationRecords, ValidationReportAndTimestamps) {
  const std::string ok =
      R"({"baseline":"agent-skills-2026-10-24-69ef37e9","status":"warnings","issues":[)"
      R"({"code":"unknown_frontmatter","path":"SKILL.md","message":"unknown key"}]})";
  EXPECT_TRUE(validation_report_check(parsed(ok)));
  for (const std::string bad : {
           R"({"baseline":"other","status":"conforming","issues":[]})",
           R"({"baseline":"agent-skills-2026-10-24-69ef37e9","status":"fine","issues":[]})",
           R"({"baseline":"agent-skills-2026-10-24-69ef37e9","status":"conforming","issues":[)"
           R"({"code":"made_up","path":"SKILL.md","message":"m"}]})",
           R"({"baseline":"agent-skills-2026-10-24-69ef37e9","status":"conforming","issues":[)"
           R"({"code":"parser_limit","path":"","message":"m"}]})",
       }) {
    const auto checked = validation_report_check(parsed(bad));
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message(), "validation");
  }

  EXPECT_TRUE(is_utc_timestamp("2024-02-31T23:59:60Z"));
  EXPECT_TRUE(is_utc_timestamp("2024-01-01T00:00:00Z"));
  for (const char* bad : {"2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2024-01-32T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:61Z", "2024-01-01T00:00:00",
                          "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00+00:00",
                          "2024-01-01 00:00:00Z", "2O24-01-01T00:00:00Z"}) {
    EXPECT_FALSE(is_utc_timestamp(bad)) << bad;
  }
}

TEST(PublicationRecords, ReviewDescriptorHoldsTheDraftAndTheManifest) {
  const Value draft = parsed(draft_text());
  const auto descriptor_text = [&](std::string_view disclosure_extra) {
    return fmt::format(
        R"({{"reviewId":"{}","subjectId":"{}","subjectVersion":1,"contentHash":"{}",)"
        R"("expiresAt":"2024-01-01T00:10:00Z","disclosure":{{"audience":"public",)"
        R"("fileCount":1,"totalBytes":5,"skillIds":["{}"],"releaseIds":[],)"
        R"("ownerAttribution":{{"displayName":"Ada","profileUrl":null}},"warnings":[],)"
        R"("publicCopiesIrrevocable":true{}}}}})",
        kC, kA, kHash, kB, disclosure_extra);
  };
  auto manifest = contracts::manifest_parse(
      R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md","size":5,"sha256":")" + kHash +
      R"(","executable":false}]})");
  ASSERT_TRUE(manifest);
  const auto read = review_descriptor_from_value(parsed(descriptor_text("")), draft, *manifest);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->review_id, kC);
  const auto ninth =
      review_descriptor_from_value(parsed(descriptor_text(R"(,"more":1)")), draft, std::nullopt);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), review_descriptor_error());
  // The manifest holds two files where the disclosure counts one.
  auto two = contracts::manifest_parse(
      R"({"format":"kestrom.bundle.v1","files":[{"path":"SKILL.md","size":4,"sha256":")" + kHash +
      R"(","executable":false},{"path":"x","size":1,"sha256":")" + kHash +
      R"(","executable":false}]})");
  ASSERT_TRUE(two);
  EXPECT_FALSE(review_descriptor_from_value(parsed(descriptor_text("")), draft, *two));
  EXPECT_EQ(review_descriptor_error().kind(), SyncError::Kind::RecoveryRequired);
}

TEST(PublicationRecords, SummariesAndAddressesFollowTheSlugAndAddressRules) {
  const auto summary = [&](std::string_view slug, std::string_view address) {
    return parsed(fmt::format(
        R"({{"publicationId":"{}","skillId":"{}","status":"published","currentReleaseId":null,)"
        R"("slug":{},"draftSlug":null,"setupPublic":false,"canonicalUrl":{}}})",
        kA, kB, slug, address));
  };
  struct Case {
    std::string slug;
    std::string address;
    bool accepted;
  };
  const std::string long_slug = "\"" + std::string(65, 'a') + "\"";
  const Case cases[] = {
      {R"("two-words")", "null", true},
      {"null", "null", true},
      {R"("two--words")", "null", false},
      {R"("-lead")", "null", false},
      {R"("Capital")", "null", false},
      {long_slug, "null", false},
      {R"("demo")", R"("https://kestrom.example/u/ada/skills/demo")", true},
      {R"("demo")", R"("https://kestrom.example/u//skills/demo")", false},
      {R"("demo")", R"("https://kestrom.example/u/a/b/skills/demo")", false},
      {R"("demo")", R"("https://elsewhere.example/u/ada/skills/demo")", false},
      {"null", R"("https://kestrom.example/u/ada/skills/demo")", false},
  };
  for (const auto& c : cases) {
    const auto read = publication_summary_from_value(summary(c.slug, c.address), kIssuer);
    EXPECT_EQ(read.has_value(), c.accepted) << c.slug << " " << c.address;
    if (!c.accepted) {
      EXPECT_EQ(refusal_of(read), "publication summary");
    }
  }
}

TEST(PublicationRecords, RejectionBodiesAndTookEffect) {
  const auto code = rejection_code_from_body(
      R"({"error":{"code":"invalid_request","message":"m","requestId":"r","retryable":false,)"
      R"("details":{}}})");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "invalid_request");
  const auto retryable = rejection_code_from_body(
      R"({"error":{"code":"x","message":"m","requestId":"r","retryable":true,"details":{}}})");
  ASSERT_FALSE(retryable);
  EXPECT_EQ(retryable.error().message(), "rejection");
  const auto empty = rejection_code_from_body(
      R"({"error":{"code":"","message":"m","requestId":"r","retryable":false,"details":{}}})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "rejection");
  const auto body = rejection_code_from_body("<html>");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), SyncError::Kind::RecoveryRequired);
  EXPECT_EQ(body.error().message(), "rejection body");

  contracts::HostedOperation withdraw;
  withdraw.kind = "withdraw";
  withdraw.body = R"({"expectedVersion":"two"})";
  EXPECT_TRUE(hosted_operation_took_effect(withdraw, parsed(draft_text())));
  withdraw.body = R"({"expectedVersion":1})";
  EXPECT_FALSE(hosted_operation_took_effect(withdraw, parsed(draft_text())));
  Value withdrawn = parsed(draft_text("status", R"("withdrawn")"));
  withdrawn.set("version", Value::integer(2));
  EXPECT_TRUE(hosted_operation_took_effect(withdraw, withdrawn));
  contracts::HostedOperation publish;
  publish.kind = "publish";
  publish.body = fmt::format(R"({{"expectedVersion":1,"releaseId":"{}"}})", kC);
  EXPECT_FALSE(hosted_operation_took_effect(publish, parsed(draft_text())));
  EXPECT_TRUE(hosted_operation_took_effect(
      publish, parsed(draft_text("currentReleaseId", fmt::format("\"{}\"", kC)))));
}

TEST(HostedOperationViews, OutcomeTextsAndMembers) {
  contracts::HostedOperation op;
  EXPECT_EQ(hosted_outcome_text(op), std::nullopt);
  struct Case {
    std::string outcome;
    std::optional<std::string> response;
    std::optional<std::string> blocked;
    std::string text;
  };
  const Case cases[] = {
      {"applied", {}, {}, "applied"},
      {"unknown", "{}", "x", "unknown"},
      {"not_applied", {}, {}, "notApplied"},
      {"not_applied", "{}", {}, "rejected()"},
      {"rejected", "{}", "sensitive_content", "rejected(sensitive_content)"},
  };
  for (const auto& c : cases) {
    op.reconciled = contracts::Reconciliation{std::nullopt, std::nullopt, c.outcome};
    op.response = c.response;
    op.blocked = c.blocked;
    EXPECT_EQ(hosted_outcome_text(op), c.text) << c.outcome;
  }
  EXPECT_EQ(hosted_source_manifest(op), std::nullopt);
  op.source_manifest = "not a manifest";
  EXPECT_EQ(hosted_source_manifest(op), std::nullopt);

  const auto title = draft_text_member(parsed(draft_text("title", "7")), "title");
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().kind(), SyncError::Kind::Protocol);
  EXPECT_EQ(title.error().message(), "draft");
  EXPECT_EQ(*draft_text_member(parsed(draft_text()), "title"), "Demo");
  EXPECT_EQ(release_text_member(parsed("[]"), "title").error().message(), "release");
  EXPECT_EQ(hosted_operation_expected_status("review"), 201);
  EXPECT_EQ(hosted_operation_expected_status("publish"), 201);
  EXPECT_EQ(hosted_operation_expected_status("draft"), 200);
  EXPECT_EQ(hosted_operation_expected_status("withdraw"), 200);
  EXPECT_EQ(hosted_operation_expected_status("Publish"), 200);
}

}  // namespace
}  // namespace kestrom::core
