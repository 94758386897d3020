/*
 * Checks the records that make up a local collection, from the smallest parts to the whole, so
 * that a failure in a part shows up in its own table before the one that nests it. Constants hold
 * the written form of an entry, a key and a subscription and are pasted into the larger texts.
 * Objects skip unknown members and refuse repeated ones, while arrays are read by position and may
 * stop early only where the rest have defaults. Most tables use the text reader; agents also go
 * through a value reader, and editor authority through that alone.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"
#include "kestrom/contracts/wire/placement.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::run_cases;

// Input and expected output alike, so the members must stay in written order. It must also begin
// directly with its brace, because the extra member case cuts off one character to put a member in
// front.
const std::string kEntry =
    R"({"skillId":"s","revisionId":"r","installName":"lint","path":"/p/lint","bundleHash":"h"})";

// All five strings are required, in an object and in an array. In the null path and repeated path
// cases the other members are absent too, but the fault met while reading is reported before any
// missing field.
TEST(WirePlacement, OwnedEntry) {
  run_cases<OwnedEntry>(
      {
          {.label = "extra member", .text = R"({"x":[{}],)" + kEntry.substr(1), .written = kEntry},
          {.label = "five strings", .text = R"(["s","r","lint","/p/lint","h"])", .written = kEntry},
          {.label = "four strings",
           .text = R"(["s","r","lint","/p/lint"])",
           .error = "invalid length 4, expected struct OwnedEntry with 5 elements"},
          {.label = "six strings",
           .text = R"(["s","r","lint","/p/lint","h","x"])",
           .error = "trailing characters"},
          {.label = "no bundleHash",
           .text = R"({"skillId":"s","revisionId":"r","installName":"lint","path":"/p"})",
           .error = "missing field `bundleHash`"},
          {.label = "null path",
           .text = R"({"path":null})",
           .error = "invalid type: null, expected a string"},
          {.label = "path twice",
           .text = R"({"path":"a","path":"a"})",
           .error = "duplicate field `path`"},
      },
      owned_entry_from_json, nullptr);
}

// Target names are data, not members, so the repeat rule differs from that of a record: a repeated
// target is accepted and the later value wins, giving "2" for a. Targets are written sorted by
// name, whatever order they came in. An empty map is fine, but an absent one is refused.
TEST(WirePlacement, PendingPlacement) {
  run_cases<PendingPlacement>(
      {
          {.label = "empty targets",
           .text = R"({"releaseId":"r","targets":{}})",
           .written = R"({"releaseId":"r","targets":{}})"},
          {.label = "targets sorted",
           .text = R"({"targets":{"z":"1","m":"2","a":"3"},"releaseId":"r"})",
           .written = R"({"releaseId":"r","targets":{"a":"3","m":"2","z":"1"}})"},
          {.label = "a repeated target keeps the later value",
           .text = R"({"releaseId":"r","targets":{"a":"1","a":"2"}})",
           .written = R"({"releaseId":"r","targets":{"a":"2"}})"},
          {.label = "array form",
           .text = R"(["r",{"k":"v"}])",
           .written = R"({"releaseId":"r","targets":{"k":"v"}})"},
          {.label = "null target",
           .text = R"({"releaseId":"r","targets":{"a":null}})",
           .error = "invalid type: null, expected a string"},
          {.label = "targets as pairs",
           .text = R"({"releaseId":"r","targets":[["a","b"]]})",
           .error = "invalid type: sequence, expected a map"},
          {.label = "no targets",
           .text = R"({"releaseId":"r"})",
           .error = "missing field `targets`"},
          {.label = "one element",
           .text = R"(["r"])",
           .error = "invalid length 1, expected struct PendingPlacement with 2 elements"},
      },
      pending_placement_from_json, nullptr);
}

// The group comes first in a key, while in the subscription below the collection does. The order
// matters wherever either is read as an array, since both ids are strings and a swap would go
// unnoticed.
const std::string kKey = R"({"groupId":"g","collectionId":"c"})";
const std::string kSubscription =
    R"({"collectionId":"c","groupId":"g","accountId":"a","version":2,"policy":"auto",)"
    R"("desiredReleaseId":"d","acceptedAt":"t"})";

// No member has a default, so six elements are refused as well as an object without a policy. The
// version must be a bare integer; quoted digits are not converted.
TEST(WireCollection, Subscription) {
  run_cases<Subscription>(
      {
          {.label = "object", .text = kSubscription, .written = kSubscription},
          {.label = "seven elements",
           .text = R"(["c","g","a",2,"auto","d","t"])",
           .written = kSubscription},
          {.label = "six elements",
           .text = R"(["c","g","a",2,"auto","d"])",
           .error = "invalid length 6, expected struct Subscription with 7 elements"},
          {.label = "no policy",
           .text = R"({"collectionId":"c","groupId":"g","accountId":"a","version":2,)"
                   R"("desiredReleaseId":"d","acceptedAt":"t"})",
           .error = "missing field `policy`"},
          {.label = "acceptedAt a number",
           .text = R"({"acceptedAt":5})",
           .error = "invalid type: integer `5`, expected a string"},
          {.label = "version a string",
           .text = R"({"version":"2"})",
           .error = R"(invalid type: string "2", expected i64)"},
          {.label = "null",
           .text = "null",
           .error = "invalid type: null, expected struct Subscription"},
      },
      subscription_from_json, nullptr);
}

// Only links is required: codexOff and notConnected become empty lists when absent, so an array of
// one element is enough, but a null in place of a list is refused. The inner records are stricter
// by position. A link object may leave out identity, yet a link array of two is refused, and a
// codexOff array must likewise include before.
TEST(WireCollection, Connection) {
  const std::string empty = R"({"links":[],"codexOff":[],"notConnected":[]})";
  // The full case mixes object and array elements within the same list. The first link has no
  // identity and is written with null, while the second takes "1:2" from its third position. A
  // wrong type in a path is reported as "expected path string", unlike plain strings elsewhere.
  run_cases<Connection>(
      {
          {.label = "links only", .text = R"({"links":[]})", .written = empty},
          {.label = "one element", .text = "[[]]", .written = empty},
          {.label = "everything",
           .text = R"({"notConnected":["pi"],"codexOff":[{"file":"/c.toml"},["/d.toml",true]],)"
                   R"("links":[{"link":"/l","target":"/t"},["/l2","/t2","1:2"]]})",
           .written = R"({"links":[{"link":"/l","target":"/t","identity":null},)"
                      R"({"link":"/l2","target":"/t2","identity":"1:2"}],)"
                      R"("codexOff":[{"file":"/c.toml","before":null},)"
                      R"({"file":"/d.toml","before":true}],"notConnected":["pi"]})"},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct Connection with 3 elements"},
          {.label = "no links", .text = R"({"codexOff":[]})", .error = "missing field `links`"},
          {.label = "null list",
           .text = R"({"links":[],"notConnected":null})",
           .error = "invalid type: null, expected a sequence"},
          {.label = "null connection",
           .text = "null",
           .error = "invalid type: null, expected struct Connection"},
          {.label = "link without target",
           .text = R"({"links":[{"link":"/l"}]})",
           .error = "missing field `target`"},
          {.label = "two-element link",
           .text = R"({"links":[["/l","/t"]]})",
           .error = "invalid length 2, expected struct AgentLink with 3 elements"},
          {.label = "one-element codexOff",
           .text = R"({"links":[],"codexOff":[["/c"]]})",
           .error = "invalid length 1, expected struct CodexOff with 2 elements"},
          {.label = "link a number",
           .text = R"({"links":[{"link":1,"target":"/t"}]})",
           .error = "invalid type: integer `1`, expected path string"},
      },
      connection_from_json, nullptr);
}

// Both switches must be given, so that an absent or null one is never taken as false. By position
// claude comes first: [false,true] turns on codex alone. An unknown name such as pi is skipped.
TEST(WireCollection, AgentsAndAuthority) {
  const std::string off_on = R"({"claude":false,"codex":true})";
  run_cases<Agents>(
      {
          {.label = "array", .text = "[false,true]", .written = off_on},
          {.label = "extra member",
           .text = R"({"pi":true,"codex":true,"claude":false})",
           .written = off_on},
          {.label = "no codex", .text = R"({"claude":true})", .error = "missing field `codex`"},
          {.label = "neither", .text = "{}", .error = "missing field `claude`"},
          {.label = "null codex",
           .text = R"({"claude":true,"codex":null})",
           .error = "invalid type: null, expected a boolean"},
          {.label = "one element",
           .text = "[true]",
           .error = "invalid length 1, expected struct Agents with 2 elements"},
          {.label = "a string",
           .text = R"("on")",
           .error = R"(invalid type: string "on", expected struct Agents)"},
          {.label = "a number",
           .text = "1",
           .error = "invalid type: integer `1`, expected struct Agents"},
          {.label = "a boolean",
           .text = "true",
           .error = "invalid type: boolean `true`, expected struct Agents"},
          {.label = "null", .text = "null", .error = "invalid type: null, expected struct Agents"},
      },
      agents_from_json, agents_from_value);

  // An absent followGeneration is written as null, so this text is both an input and the expected
  // output of three rows.
  const std::string three = R"({"membershipVersion":3,"followGeneration":null})";
  // Text is first turned into a value here, since no text reader is passed. That is why three
  // integers are refused with "invalid length 3" instead of the "trailing characters" seen from
  // the text readers. The generation may be absent in an object but not in an array: [3] fails and
  // [3,null] passes.
  run_cases<EditorAuthority>(
      {
          {.label = "membership only", .text = R"({"membershipVersion":3})", .written = three},
          {.label = "null generation", .text = three, .written = three},
          {.label = "array of 3 and null", .text = "[3,null]", .written = three},
          {.label = "both",
           .text = "[-1,7]",
           .written = R"({"membershipVersion":-1,"followGeneration":7})"},
          {.label = "generation only",
           .text = R"({"followGeneration":1})",
           .error = "missing field `membershipVersion`"},
          {.label = "array of 3",
           .text = "[3]",
           .error = "invalid length 1, expected struct EditorAuthority with 2 elements"},
          {.label = "three integers",
           .text = "[1,2,3]",
           .error = "invalid length 3, expected fewer elements in array"},
          {.label = "2^63",
           .text = R"({"membershipVersion":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "3.0",
           .text = R"({"membershipVersion":3.0})",
           .error = "invalid type: floating point `3.0`, expected i64"},
          {.label = "quoted 3",
           .text = R"({"membershipVersion":"3"})",
           .error = R"(invalid type: string "3", expected i64)"},
          {.label = "null",
           .text = "null",
           .error = "invalid type: null, expected struct EditorAuthority"},
      },
      nullptr, editor_authority_from_value);
}

// Holds the six required members and nothing else. The extra text must bring its own leading
// comma, and it can repeat a member on purpose, as the case with approved twice does.
std::string collection(std::string_view extra = "") {
  return R"({"key":)" + kKey + R"(,"subscription":)" + kSubscription +
         R"(,"approved":true,"status":"placed","rolloutVersion":4,"entries":[])" +
         std::string(extra) + "}";
}
// What the six required members become once written: all fourteen appear, the absent ones as null
// or as an empty list. An absent connection is the exception, written as an object with three
// empty lists rather than as null.
const std::string kCollectionOut =
    R"({"key":)" + kKey + R"(,"subscription":)" + kSubscription +
    R"(,"destination":null,"agents":[],"approved":true,"appliedReleaseId":null,)"
    R"("status":"placed","failureCode":null,"rolloutVersion":4,"entries":[],"unmanaged":[],)"
    R"("pendingApply":null,"connect":null,"connection":{"links":[],"codexOff":[],)"
    R"("notConnected":[]}})";

// Whether null is accepted depends on the member: for destination, pendingApply and connect it
// means absent, but agents, unmanaged and connection have defaults that apply only when the member
// is left out. Refusals from nested records come through unchanged, so a key without its
// collection reports collectionId, with no mention of the key. Such cases can leave out the other
// required members because reading stops at the first fault.
TEST(WireCollection, LocalCollection) {
  // Entries is the tenth member and the last required one, so this is the shortest array that is
  // read. Cases below drop its closing bracket and append further elements.
  const std::string ten =
      "[" + kKey + "," + kSubscription + R"(,null,[],true,null,"placed",null,4,[]])";
  // Every value here differs from its default, so a member lost on the way would show in the
  // written text. The agents list holds a null, a string and an object, and each must come back as
  // it was. An empty status and a negative rollout version are kept as well.
  const std::string full =
      R"({"key":)" + kKey + R"(,"subscription":)" + kSubscription +
      R"(,"destination":"/home/a/.kestrom/groups","agents":[null,"claude",{"id":"codex"}],)"
      R"("approved":false,"appliedReleaseId":"rel1","status":"","failureCode":"disk_full",)"
      R"("rolloutVersion":-2,"entries":[)" +
      kEntry + "," + kEntry + R"(],"unmanaged":[)" + kEntry +
      R"(],"pendingApply":{"releaseId":"rel2","targets":{"a":"b"}},)"
      R"("connect":{"claude":true,"codex":false},)"
      R"("connection":{"links":[{"link":"/l","target":"/t","identity":null}],"codexOff":[],)"
      R"("notConnected":["x"]}})";
  // In array refusals the length is the position where a needed element was missing, which need
  // not be the number given. With three elements, the fourth, agents, falls back to its default
  // and approved is the first one truly missed, so the message says 4, the same as for four
  // elements. With two, destination is missed at once: it may be absent from an object, but not
  // from an array that goes on to required members.
  run_cases<LocalCollection>(
      {
          {.label = "the six required members", .text = collection(), .written = kCollectionOut},
          {.label = "everything written back", .text = full, .written = full},
          {.label = "nulls read as absence",
           .text = collection(R"(,"pendingApply":null,"connect":null,"destination":null)"),
           .written = kCollectionOut},
          {.label = "null agents",
           .text = collection(R"(,"agents":null)"),
           .error = "invalid type: null, expected a sequence"},
          {.label = "null unmanaged",
           .text = collection(R"(,"unmanaged":null)"),
           .error = "invalid type: null, expected a sequence"},
          {.label = "null connection",
           .text = collection(R"(,"connection":null)"),
           .error = "invalid type: null, expected struct Connection"},
          {.label = "no entries",
           .text = R"({"key":)" + kKey + R"(,"subscription":)" + kSubscription +
                   R"(,"approved":true,"status":"placed","rolloutVersion":4})",
           .error = "missing field `entries`"},
          {.label = "approved a string",
           .text = R"({"approved":"yes"})",
           .error = R"(invalid type: string "yes", expected a boolean)"},
          {.label = "rollout with a fraction",
           .text = R"({"rolloutVersion":1.5})",
           .error = "invalid type: floating point `1.5`, expected i64"},
          {.label = "rollout past i64",
           .text = R"({"rolloutVersion":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "key without collectionId",
           .text = R"({"key":{"groupId":"g"}})",
           .error = "missing field `collectionId`"},
          {.label = "subscription without policy",
           .text = R"({"subscription":{"collectionId":"c","groupId":"g","accountId":"a",)"
                   R"("version":1,"desiredReleaseId":"d","acceptedAt":"t"}})",
           .error = "missing field `policy`"},
          {.label = "entry without bundleHash",
           .text = R"({"entries":[{"skillId":"s","revisionId":"r","installName":"n","path":"p"}]})",
           .error = "missing field `bundleHash`"},
          {.label = "target not a string",
           .text = R"({"pendingApply":{"releaseId":"r","targets":{"a":1}}})",
           .error = "invalid type: integer `1`, expected a string"},
          {.label = "connect with null codex",
           .text = R"({"connect":{"claude":true,"codex":null}})",
           .error = "invalid type: null, expected a boolean"},
          {.label = "ten elements", .text = ten, .written = kCollectionOut},
          {.label = "eleven elements adds unmanaged",
           .text = ten.substr(0, ten.size() - 1) + ",[" + kEntry + "]]",
           .written =
               [] {
                 std::string s = kCollectionOut;
                 // The 14 is the length of the member name with its quotes, the colon and the
                 // empty list. The search includes the name because other lists in the text are
                 // empty too.
                 s.replace(s.find(R"("unmanaged":[])"), 14, R"("unmanaged":[)" + kEntry + "]");
                 return s;
               }()},
          {.label = "nine elements",
           .text = "[" + kKey + "," + kSubscription + R"(,null,[],true,null,"placed",null,4])",
           .error = "invalid length 9, expected struct LocalCollection with 14 elements"},
          {.label = "four elements report approved",
           .text = "[" + kKey + "," + kSubscription + R"(,null,[]])",
           .error = "invalid length 4, expected struct LocalCollection with 14 elements"},
          {.label = "three elements report approved",
           .text = "[" + kKey + "," + kSubscription + R"(,null])",
           .error = "invalid length 4, expected struct LocalCollection with 14 elements"},
          {.label = "two elements",
           .text = "[" + kKey + "," + kSubscription + "]",
           .error = "invalid length 2, expected struct LocalCollection with 14 elements"},
          {.label = "fifteen elements",
           .text = ten.substr(0, ten.size() - 1) + R"(,[],null,null,{"links":[]},1])",
           .error = "trailing characters"},
          {.label = "unknown member",
           .text = collection(R"(,"later":{"a":[1]})"),
           .written = kCollectionOut},
          {.label = "approved twice",
           .text = collection(R"(,"approved":true)"),
           .error = "duplicate field `approved`"},
      },
      local_collection_from_json, nullptr);
}

}  // namespace
}  // namespace kestrom::contracts
