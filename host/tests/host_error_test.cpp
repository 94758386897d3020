// Tests of the host area: host error.
#include <gtest/gtest.h>

#include "host_state_fixture.hpp"
#include "host_test_support.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/params.hpp"

namespace kestrom::host {
namespace {
using namespace testing;
using core::LibraryError;
using core::SyncError;
namespace json = contracts::json;

// Compares the whole JSON text, so code, message, retryable flag, source and data are all pinned
// by one string per row. Only busy may be retried. The refused and input rows share the code
// invalid_input; the difference is that refused also carries its reason, here "x", as data.reason.
TEST(HostError, LibraryErrorsConvertByTheirKind) {
  struct Case {
    LibraryError error;
    // The exact text expected from json_text. Members stand in alphabetical order, and an error
    // without data has no "data" member at all instead of a null one, so a change in either fails
    // the row.
    std::string wire;
  };
  const Case cases[] = {
      {LibraryError::refused("x", "m"),
       R"({"code":"invalid_input","data":{"reason":"x"},"message":"m","retryable":false,"source":"host"})"},
      {LibraryError::input("m"),
       R"({"code":"invalid_input","message":"m","retryable":false,"source":"host"})"},
      {LibraryError::conflict("m"),
       R"({"code":"review_stale","message":"m","retryable":false,"source":"host"})"},
      {LibraryError::name_taken("m"),
       R"({"code":"name_taken","message":"m","retryable":false,"source":"host"})"},
      {LibraryError::recovery_required("m"),
       R"({"code":"recovery_required","message":"m","retryable":false,"source":"host"})"},
      {LibraryError::busy("m"),
       R"({"code":"busy","message":"m","retryable":true,"source":"host"})"},
      {LibraryError::unsupported("m"),
       R"({"code":"unsupported","message":"m","retryable":false,"source":"host"})"},
      {LibraryError::incompatible_state("m"),
       R"({"code":"incompatible_state","message":"m","retryable":false,"source":"host"})"},
      {LibraryError::sign_in("m"),
       R"({"code":"sign_in_required","message":"m","retryable":false,"source":"host"})"},
      {LibraryError::internal("m"),
       R"({"code":"internal","message":"m","retryable":false,"source":"host"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(host_error_json(host_error_from_library(c.error))), c.wire);
  }
}

// A profile error that merely failed becomes internal, giving the same text as an internal
// LibraryError; busy is again the one kind that may be retried.
TEST(HostError, ProfileErrorsConvertByTheirKind) {
  const std::pair<ProfileError, std::string> cases[] = {
      {ProfileError::invalid("m"),
       R"({"code":"invalid_input","message":"m","retryable":false,"source":"host"})"},
      {ProfileError::busy("m"),
       R"({"code":"busy","message":"m","retryable":true,"source":"host"})"},
      {ProfileError::failed("m"),
       R"({"code":"internal","message":"m","retryable":false,"source":"host"})"},
  };
  for (const auto& [error, wire] : cases) {
    EXPECT_EQ(json_text(host_error_json(host_error_from_profile(error))), wire);
  }
}

// A LibraryError wrapped in SyncError::local does not convert as it does on its own: a conflict
// becomes local_conflict here but review_stale in host_error_from_library. For refusals the reason
// decides: kGitCheckout has its own code and keeps the bare message, while kInsideLibrary falls
// under local_failure and its message gains the prefix "invalid input: ".
TEST(HostError, SyncErrorsConvertByTheirForm) {
  struct Case {
    SyncError error;
    std::string code;
    std::string message;
    // True in four rows: both forms of busy, unavailable and transport. The paused row is false,
    // unlike a paused public read, which may be retried.
    bool retryable;
  };
  const Case cases[] = {
      {SyncError::local(LibraryError::busy("db locked")), "busy", "db locked", true},
      {SyncError::local(LibraryError::conflict("changed")), "local_conflict", "changed", false},
      {SyncError::local(LibraryError::recovery_required("r")), "recovery_required", "r", false},
      {SyncError::local(LibraryError::refused(core::refusal::kGitCheckout, "in git")),
       "git_checkout", "in git", false},
      {SyncError::local(LibraryError::refused(core::refusal::kInsideLibrary, "inside")),
       "local_failure", "invalid input: inside", false},
      {SyncError::local(LibraryError::internal("disk")), "local_failure", "internal error: disk",
       false},
      {SyncError::local_conflict("a folder changed"), "local_conflict", "a folder changed", false},
      {SyncError::recovery_required("apply interrupted"), "recovery_required", "apply interrupted",
       false},
      {SyncError::busy(), "busy", "sync is busy; try again", true},
      {SyncError::unavailable("queue step budget"), "unavailable",
       "temporarily unavailable: queue step budget", true},
      {SyncError::transport("refused"), "transport_unavailable", "network: refused", true},
      {SyncError::paused(), "paused", "sync is paused", false},
      {SyncError::sign_in_required(), "sign_in_required",
       "sign in again to reconnect; local files and pending changes are kept", false},
      {SyncError::protocol("revision page"), "protocol_violation",
       "the service response could not be verified: revision page", false},
  };
  for (const auto& c : cases) {
    const HostError error = host_error_from_sync(c.error);
    // Several rows share a code, such as local_conflict and local_failure, so the message is
    // printed to tell which row failed.
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.retryable, c.retryable) << c.message;
    // Network and protocol failures count as the host's own too; only an error the service itself
    // sent, tested below, names the service as source.
    EXPECT_EQ(error.source, "host");
    // This holds for the two refusals as well: their reason shows in the code or the message, not
    // in details.
    EXPECT_FALSE(error.details.has_value());
  }
}

// An error sent by the service keeps its own code, even one the host does not know, and the code
// is added to the message: "Boom" with x_y becomes "Boom (x_y)". The details sit one level down,
// under data.details.
TEST(HostError, RemoteSyncErrorsComeFromTheServiceWithTheirDetails) {
  contracts::RemoteError remote;
  remote.code = "x_y";
  remote.message = "Boom";
  remote.retryable = true;
  remote.details = json_of(R"({"limit":3})");
  EXPECT_EQ(json_text(host_error_json(host_error_from_sync(SyncError::remote(remote)))),
            R"j({"code":"x_y","data":{"details":{"limit":3}},"message":"Boom (x_y)",)j"
            R"j("retryable":true,)j"
            R"j("source":"service"})j");
  // Details that say nothing (null, an empty object, not an object) stay behind.
  for (const char* details : {"null", "{}", "[1]"}) {
    // The same remote object is used again, so only details and the retryable flag differ from the
    // case above. Turning the flag to false shows that it is taken from the remote error and not
    // fixed by the conversion.
    remote.details = json_of(details);
    remote.retryable = false;
    const HostError error = host_error_from_sync(SyncError::remote(remote));
    EXPECT_FALSE(error.details.has_value()) << details;
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(error.source, "service");
  }
}

TEST(HostError, PublicReadFailures) {
  // A fixed clock makes the absolute time predictable: a pause of 30 s gives retryNotBefore
  // 1700000000 + 30 = 1700000030, while the message keeps the relative 30 s.
  const contracts::ManualClock clock(1'700'000'000);
  const HostError paused = host_error_from_public(PublicReadPaused{30}, clock);
  EXPECT_EQ(
      json_text(host_error_json(paused)),
      R"({"code":"paused","data":{"retryNotBefore":1700000030},)"
      R"("message":"public reads are paused; retry in 30 s","retryable":true,"source":"host"})");
  // A skill that is gone cannot come back by retrying, so the flag is false here, although the
  // sync error with the same code, unavailable, may be retried.
  EXPECT_EQ(json_text(host_error_json(host_error_from_public(PublicReadGone{}, clock))),
            R"({"code":"unavailable","message":"this public skill is no longer available",)"
            R"("retryable":false,"source":"service"})");
  const HostError over = host_error_from_public(PublicReadOverCapacity{}, clock);
  EXPECT_EQ(over.code, "quota_exceeded");
  EXPECT_EQ(over.source, "service");
  // A failure that is already a HostError comes back equal, with nothing converted a second time.
  const HostError passed = host_error("busy", "b");
  EXPECT_EQ(host_error_from_public(passed, clock), passed);
}

TEST(HostError, DetailReplacesANonObjectData) {
  HostError error = host_error("x", "y");
  // The error is moved in and the result assigned back, because the moved-from object must not be
  // read before it has a new value. With no details set yet, the call creates the object that
  // holds "k".
  error = host_error_with_detail(std::move(error), "k", json::Value::integer(1));
  EXPECT_EQ(json_text(*error.details), R"({"k":1})");
  // An object could take a further member, but a string cannot, so the next call drops it and
  // starts a new object. The expected text therefore holds "j" alone.
  error.details = json::Value::string("not an object");
  error = host_error_with_detail(std::move(error), "j", json::Value::boolean(true));
  EXPECT_EQ(json_text(*error.details), R"({"j":true})");
}

// An empty string, a null, a number and an absent key all give the same "is required" error, so a
// caller of param_required_str never sees an empty value.
TEST(Params, RequiredStringRefusesEveryNonString) {
  const auto params = json_of(R"({"empty":"","null":null,"number":3,"ok":"v"})");
  for (const auto key : {"empty", "null", "number", "absent"}) {
    auto read = param_required_str(params, key);
    ASSERT_FALSE(read.has_value()) << key;
    EXPECT_EQ(json_text(host_error_json(read.error())),
              std::string(R"({"code":"invalid_input","message":")") + key +
                  R"( is required","retryable":false,"source":"host"})");
  }
  EXPECT_EQ(*param_required_str(params, "ok"), "v");
  // Params that are not an object at all give an error as well, so callers need not check the type
  // first.
  EXPECT_FALSE(param_required_str(json::Value::string("x"), "ok").has_value());
}

TEST(Params, AbsolutePathAndGroupIds) {
  const auto params = json_of(R"({"rel":"skills/a","abs":"/home/a"})");
  // The message starts with the key that was asked for, so it tells the sender which parameter to
  // correct.
  EXPECT_EQ(param_required_absolute_path(params, "rel").error().message,
            "rel must be an absolute path");
  EXPECT_EQ(param_required_absolute_path(params, "abs")->string(), "/home/a");

  // Two different ids in lower case. The pair is accepted as it stands; giving one id for both, or
  // writing one in capitals, is refused.
  const std::string g = "6f1c1f0e-8f4b-4c1a-9d2e-0a1b2c3d4e5f";
  const std::string c = "7a2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  struct Case {
    std::string params;
    std::string message;
  };
  // The first row uses one id twice, and the second spells the group id in capitals beside a valid
  // collection id; both get the same verification message. The third lacks collectionId and gets
  // the plain message of a missing parameter instead.
  const Case cases[] = {
      {R"({"groupId":")" + g + R"(","collectionId":")" + g + R"("})",
       "the service response could not be verified: invalid group or collection"},
      {R"({"groupId":"6F1C1F0E-8F4B-4C1A-9D2E-0A1B2C3D4E5F","collectionId":")" + c + R"("})",
       "the service response could not be verified: invalid group or collection"},
      {R"({"groupId":")" + g + R"("})", "collectionId is required"},
  };
  for (const auto& k : cases) {
    auto read = param_group_collection_ids(json_of(k.params));
    ASSERT_FALSE(read.has_value()) << k.params;
    EXPECT_EQ(read.error().message, k.message);
  }
  auto ok = param_group_collection_ids(
      json_of(R"({"groupId":")" + g + R"(","collectionId":")" + c + R"("})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->collection_id, c);
}

TEST(Params, MetadataCommitAndFileChanges) {
  // A displayName of the wrong type is no error: the fallback name is used, and provenance that
  // was not given stays at its default.
  const auto metadata = skill_metadata_from_params(json_of(R"({"displayName":5})"), "Fallback");
  EXPECT_EQ(metadata.display_name, "Fallback");
  EXPECT_EQ(metadata.provenance, contracts::Provenance{});
  // The outer commit is a number and is passed over, so the string inside "of" is found. A number
  // inside "replace" gives no commit at all.
  EXPECT_EQ(*review_commit_param(json_of(R"({"commit":1,"of":{"commit":"abc"}})")), "abc");
  EXPECT_FALSE(review_commit_param(json_of(R"({"replace":{"commit":2}})")).has_value());

  // Each entry holds a digest, a flag and a size. Between the two maps, "a" changes only its flag
  // and is reported as mode, "b" changes digest and size, "c" is only in the first and "d" only in
  // the second. The side where a file is missing has a null size.
  const BundleFileMap before = {
      {"a", {"d1", false, 4}}, {"b", {"d2", false, 5}}, {"c", {"d3", false, 6}}};
  const BundleFileMap after = {
      {"a", {"d1", true, 4}}, {"b", {"d9", false, 7}}, {"d", {"d4", false, 8}}};
  EXPECT_EQ(json_text(*bundle_file_change("a", before, after)),
            R"({"change":"mode","fromSize":4,"path":"a","toSize":4})");
  EXPECT_EQ(json_text(*bundle_file_change("b", before, after)),
            R"({"change":"changed","fromSize":5,"path":"b","toSize":7})");
  EXPECT_EQ(json_text(*bundle_file_change("c", before, after)),
            R"({"change":"removed","fromSize":6,"path":"c","toSize":null})");
  EXPECT_EQ(json_text(*bundle_file_change("d", before, after)),
            R"({"change":"added","fromSize":null,"path":"d","toSize":8})");
  // A path in neither map gives no record.
  EXPECT_FALSE(bundle_file_change("e", before, after).has_value());
}

// Time stands still unless a test sets the public field, so expiry can be checked at an exact
// instant without waiting.
class StillClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return at; }
  std::chrono::steady_clock::time_point at{std::chrono::seconds(100)};
};

TEST(Params, ReviewTokensAndTheGroupFeatureFlag) {
  // Declared before the state that is built with it, so that it is destroyed after it.
  StillClock clock;
  auto state = host_state_new({}, clock);
  state->session_generation = 3;
  // Fresh on every count: it expires one second after the clock's time, carries the state's
  // session generation 3, and names the same account and device as the identity. Each refused copy
  // below changes one of these.
  const ReviewTokenEntry fresh{clock.at + std::chrono::seconds(1), 3, "acct", "dev"};
  const ReviewIdentity same{"acct", "dev"};
  EXPECT_TRUE(review_token_fresh(fresh, *state, same).has_value());
  EXPECT_FALSE(review_token_fresh(std::nullopt, *state, same).has_value());
  ReviewTokenEntry expiring = fresh;
  // Expiring exactly now is already too late; the token holds only while the clock is before
  // expires_at.
  expiring.expires_at = clock.at;
  EXPECT_FALSE(review_token_fresh(expiring, *state, same).has_value());
  ReviewTokenEntry older = fresh;
  // A token from generation 2 is refused in generation 3 though its time has not run out.
  older.session_generation = 2;
  EXPECT_FALSE(review_token_fresh(older, *state, same).has_value());
  // A token without account and device matches only an identity that lacks them too; signing in
  // afterwards makes it useless.
  const ReviewTokenEntry anonymous{clock.at + std::chrono::seconds(1), 3, {}, {}};
  EXPECT_TRUE(review_token_fresh(anonymous, *state, ReviewIdentity{}).has_value());
  EXPECT_FALSE(review_token_fresh(anonymous, *state, same).has_value());
  EXPECT_FALSE(review_token_fresh(fresh, *state, ReviewIdentity{"acct", "other"}).has_value());

  using Configuration = Result<json::Value, core::SyncError>;
  // Only the JSON value true turns the flag on. The string "true", a missing member and a
  // configuration that could not be fetched all leave it off.
  EXPECT_TRUE(group_sync_v2_enabled(Configuration(json_of(R"({"groupSyncV2":true})"))));
  EXPECT_FALSE(group_sync_v2_enabled(Configuration(json_of(R"({"groupSyncV2":"true"})"))));
  EXPECT_FALSE(group_sync_v2_enabled(Configuration(json_of(R"({})"))));
  EXPECT_FALSE(group_sync_v2_enabled(
      Configuration(unexpected(core::SyncError::local_conflict("unreachable")))));
}

}  // namespace
}  // namespace kestrom::host
