/*
 * Pins how sync preferences, snapshots and change pages are read from JSON text: each row gives
 * either the exact text written back or the exact error message. The structs can be read from an
 * object, where members are found by name, or from an array, where position decides. Written
 * output is an object with absent optional members spelled out as null. The types nest, so a
 * change to how preferences or events are read or written also shows up in the tables of the types
 * that hold them.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/changes.hpp"
#include "kestrom/contracts/wire/snapshot.hpp"
#include "kestrom/contracts/wire/sync_preferences.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::run_cases;

// The single member is required and must be a real boolean. Neither 1 nor null is converted, and a
// null is reported as a wrong type, not as a missing field.
TEST(WireSyncPreferences, Table) {
  // In array form too few and too many elements fail differently. "[]" runs out at the first
  // element and reports length 0, while "[true,false]" has already filled the struct, so the
  // leftover element is reported as trailing characters.
  run_cases<SyncPreferences>(
      {
          {.label = "false",
           .text = R"({"removeDeletedFromComputers":false})",
           .written = R"({"removeDeletedFromComputers":false})"},
          {.label = "array of true",
           .text = "[true]",
           .written = R"({"removeDeletedFromComputers":true})"},
          {.label = "empty object",
           .text = "{}",
           .error = "missing field `removeDeletedFromComputers`"},
          {.label = "1",
           .text = R"({"removeDeletedFromComputers":1})",
           .error = "invalid type: integer `1`, expected a boolean"},
          {.label = "null",
           .text = R"({"removeDeletedFromComputers":null})",
           .error = "invalid type: null, expected a boolean"},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct SyncPreferences with 1 element"},
          {.label = "two elements", .text = "[true,false]", .error = "trailing characters"},
      },
      sync_preferences_from_json, nullptr);
}

// preferences is required here, whereas updatedAt may be absent or null. Its text is not checked
// as a time: "yesterday" comes back unchanged.
TEST(WireSyncPreferences, Response) {
  // Three inputs share this output: an object without updatedAt, an object with it null and
  // preferences in array form, and the one-element array "[[false]]".
  const std::string bare =
      R"({"preferences":{"removeDeletedFromComputers":false},"updatedAt":null})";
  // A repeated member is an error even when its first value was null, so a reader must remember
  // that it met the name, not just whether it holds a value. The array form may stop after
  // preferences, since only the optional updatedAt follows; a third element is trailing
  // characters.
  run_cases<SyncPreferencesResponse>(
      {
          {.label = "preferences only",
           .text = R"({"preferences":{"removeDeletedFromComputers":false}})",
           .written = bare},
          {.label = "null updatedAt",
           .text = R"({"updatedAt":null,"preferences":[false]})",
           .written = bare},
          {.label = "updatedAt kept",
           .text = R"({"preferences":[true],"updatedAt":"yesterday"})",
           .written =
               R"({"preferences":{"removeDeletedFromComputers":true},"updatedAt":"yesterday"})"},
          {.label = "updatedAt alone",
           .text = R"({"updatedAt":"t"})",
           .error = "missing field `preferences`"},
          {.label = "null preferences",
           .text = R"({"preferences":null})",
           .error = "invalid type: null, expected struct SyncPreferences"},
          {.label = "one-element array", .text = "[[false]]", .written = bare},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct SyncPreferencesResponse with 2 elements"},
          {.label = "three elements", .text = R"([[false],"t",1])", .error = "trailing characters"},
          {.label = "updatedAt twice, first null",
           .text = R"({"preferences":[false],"updatedAt":null,"updatedAt":"t"})",
           .error = "duplicate field `updatedAt`"},
      },
      sync_preferences_response_from_json, nullptr);
}

// A complete skill that mixes both forms: an object whose owner and metadata are arrays. It stands
// before the incomplete skill in a list, so the error expected there can only come from the second
// element.
const std::string kSkill =
    R"({"skillId":"s","owner":["account","a"],"version":1,"metadata":["L","d",{}],)"
    R"("currentRevisionId":"r","state":"active","updatedAt":"u"})";

// Covers the two cursors, the untyped lists and the limits of the array form. Array order is
// snapshotId, skills, memberships, subscriptions, nextPageCursor, changeCursor, expiresAt,
// preferences.
TEST(WireSnapshot, Table) {
  // Shared by an object that omits changeCursor and preferences and by a seven-element array that
  // has a null changeCursor and stops before preferences.
  const std::string empty_page =
      R"({"snapshotId":"p","skills":[],"memberships":[],"subscriptions":[],)"
      R"("nextPageCursor":"n","changeCursor":null,"expiresAt":"e","preferences":null})";
  // The mirror case, with changeCursor set and nextPageCursor null. The reader does not insist
  // that one of the two is set: another row leaves both null and is still accepted.
  const std::string last_page =
      R"({"snapshotId":"p","skills":[],"memberships":[],"subscriptions":[],)"
      R"("nextPageCursor":null,"changeCursor":"c","expiresAt":"e",)"
      R"("preferences":{"removeDeletedFromComputers":true}})";
  // Four, five and six elements all report length 6. The cursors at indexes 4 and 5 may be
  // missing, so reading goes on until index 6, expiresAt, which is required. Two elements report
  // length 2 because memberships, at index 2, is required at once. In objects, a bad value is
  // reported as it is met, before absent members are looked for: null memberships gives a type
  // error though snapshotId is missing too. When several required members are absent, the first in
  // struct order is named, so snapshotId comes before expiresAt.
  run_cases<Snapshot>(
      {
          {.label = "empty lists, next page",
           .text = R"({"snapshotId":"p","skills":[],"memberships":[],"subscriptions":[],)"
                   R"("nextPageCursor":"n","expiresAt":"e"})",
           .written = empty_page},
          {.label = "null change cursor, no next page",
           .text = R"({"snapshotId":"p","skills":[],"memberships":[],"subscriptions":[],)"
                   R"("changeCursor":null,"expiresAt":"e"})",
           .written =
               R"({"snapshotId":"p","skills":[],"memberships":[],"subscriptions":[],)"
               R"("nextPageCursor":null,"changeCursor":null,"expiresAt":"e","preferences":null})"},
          {.label = "memberships of any kind",
           .text = R"({"snapshotId":"p","skills":[],"memberships":[3,null,{"g":"x"}],)"
                   R"("subscriptions":[[]],"expiresAt":"e"})",
           .written = R"({"snapshotId":"p","skills":[],"memberships":[3,null,{"g":"x"}],)"
                      R"("subscriptions":[[]],"nextPageCursor":null,"changeCursor":null,)"
                      R"("expiresAt":"e","preferences":null})"},
          {.label = "null memberships",
           .text = R"({"memberships":null})",
           .error = "invalid type: null, expected a sequence"},
          {.label = "no subscriptions",
           .text = R"({"snapshotId":"p","skills":[],"memberships":[],"expiresAt":"e"})",
           .error = "missing field `subscriptions`"},
          {.label = "no id and no expiry",
           .text = R"({"skills":[],"memberships":[],"subscriptions":[]})",
           .error = "missing field `snapshotId`"},
          {.label = "a bad skill",
           .text = R"({"snapshotId":"p","skills":[)" + kSkill + R"(,{"skillId":"s"}]})",
           .error = "missing field `owner`"},
          {.label = "eight elements",
           .text = R"(["p",[],[],[],null,"c","e",[true]])",
           .written = last_page},
          {.label = "seven elements",
           .text = R"(["p",[],[],[],"n",null,"e"])",
           .written = empty_page},
          {.label = "four elements",
           .text = R"(["p",[],[],[]])",
           .error = "invalid length 6, expected struct Snapshot with 8 elements"},
          {.label = "five elements",
           .text = R"(["p",[],[],[],"n"])",
           .error = "invalid length 6, expected struct Snapshot with 8 elements"},
          {.label = "six elements",
           .text = R"(["p",[],[],[],"n",null])",
           .error = "invalid length 6, expected struct Snapshot with 8 elements"},
          {.label = "two elements",
           .text = R"(["p",[]])",
           .error = "invalid length 2, expected struct Snapshot with 8 elements"},
          {.label = "nine elements",
           .text = R"(["p",[],[],[],null,"c","e",null,1])",
           .error = "trailing characters"},
          {.label = "preferences twice, first null",
           .text = R"({"preferences":null,"preferences":[true]})",
           .error = "duplicate field `preferences`"},
          {.label = "a skill read in array form",
           .text =
               R"(["p",[["s",["account","a"],1,["L","d",{}],"r","active",null,null,"u"]],[],[],)"
               R"(null,"c","e"])",
           .written =
               R"({"snapshotId":"p","skills":[{"skillId":"s","owner":{"kind":"account",)"
               R"("accountId":"a"},"version":1,"metadata":{"displayName":"L",)"
               R"("description":"d","provenance":)" +
               wire_test::kProvenanceNone +
               R"(},"currentRevisionId":"r","state":"active","deletedAt":null,)"
               R"("restoreUntil":null,"updatedAt":"u","removedRevisions":0}],"memberships":[],)"
               R"("subscriptions":[],"nextPageCursor":null,"changeCursor":"c",)"
               R"("expiresAt":"e","preferences":null})"},
      },
      snapshot_from_json, nullptr);
}

// sequence travels as a string, and a bare number is refused. kind is open text, so an unknown one
// such as "planet.exploded" is kept as written.
TEST(WireChanges, Event) {
  // Absent members, a null version and a three-element array must all lead to this text, with
  // groupId and version present as null.
  const std::string bare =
      R"({"sequence":"12","kind":"skill.changed","entityId":"e","groupId":null,"version":null})";
  // version must be an integer that fits i64. 2.5 is refused as a wrong type, while
  // 9223372036854775808, one past the largest i64, is an integer of the right type and is refused
  // as an invalid value. Negative numbers pass, as -3 shows. In the array form the last two
  // elements may be left out, so three are enough and two are not.
  run_cases<Event>(
      {
          {.label = "three members",
           .text = R"({"sequence":"12","kind":"skill.changed","entityId":"e"})",
           .written = bare},
          {.label = "null version",
           .text = R"({"sequence":"12","kind":"skill.changed","entityId":"e","version":null})",
           .written = bare},
          {.label = "sequence a number",
           .text = R"({"sequence":12})",
           .error = "invalid type: integer `12`, expected a string"},
          {.label = "unknown kind",
           .text = R"(["1","planet.exploded","e","g",-3])",
           .written = R"({"sequence":"1","kind":"planet.exploded","entityId":"e","groupId":"g",)"
                      R"("version":-3})"},
          {.label = "version 2.5",
           .text = R"({"version":2.5})",
           .error = "invalid type: floating point `2.5`, expected i64"},
          {.label = "version past i64",
           .text = R"({"version":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "three elements", .text = R"(["12","skill.changed","e"])", .written = bare},
          {.label = "two elements",
           .text = R"(["12","skill.changed"])",
           .error = "invalid length 2, expected struct Event with 5 elements"},
          {.label = "six elements",
           .text = R"(["1","k","e",null,null,1])",
           .error = "trailing characters"},
          {.label = "groupId twice",
           .text = R"({"groupId":"g","groupId":"g"})",
           .error = "duplicate field `groupId`"},
          {.label = "a string",
           .text = R"("e")",
           .error = R"(invalid type: string "e", expected struct Event)"},
      },
      event_from_json, nullptr);
}

// A page has four required members, and only the trailing preferences may be missing, so the array
// form takes four or five elements.
TEST(WireChanges, Page) {
  const std::string empty =
      R"({"events":[],"nextCursor":"n","hasMore":false,"cursorExpiresAt":"x","preferences":null})";
  // Events in one list may mix the array and object forms, and an object may give its members in
  // any order; the output is uniform either way. One bad event fails the page with the event's own
  // message: ["2","k"] reports length 2 for Event, not a length for Changes. The string "false" is
  // not taken as a boolean.
  run_cases<Changes>(
      {
          {.label = "empty page",
           .text = R"({"events":[],"nextCursor":"n","hasMore":false,"cursorExpiresAt":"x"})",
           .written = empty},
          {.label = "four elements", .text = R"([[],"n",false,"x"])", .written = empty},
          {.label = "events and preferences",
           .text = R"([[["1","skill.deleted","e"],{"kind":"k","entityId":"f","sequence":"2",)"
                   R"("version":4}],"n",true,"x",{"removeDeletedFromComputers":true}])",
           .written =
               R"({"events":[{"sequence":"1","kind":"skill.deleted","entityId":"e",)"
               R"("groupId":null,"version":null},{"sequence":"2","kind":"k","entityId":"f",)"
               R"("groupId":null,"version":4}],"nextCursor":"n","hasMore":true,)"
               R"("cursorExpiresAt":"x","preferences":{"removeDeletedFromComputers":true}})"},
          {.label = "three elements",
           .text = R"([[],"n",false])",
           .error = "invalid length 3, expected struct Changes with 5 elements"},
          {.label = "six elements",
           .text = R"([[],"n",false,"x",null,1])",
           .error = "trailing characters"},
          {.label = "hasMore a string",
           .text = R"({"hasMore":"false"})",
           .error = R"(invalid type: string "false", expected a boolean)"},
          {.label = "null events",
           .text = R"({"events":null})",
           .error = "invalid type: null, expected a sequence"},
          {.label = "one bad event",
           .text = R"({"events":[["1","k","e"],["2","k"]]})",
           .error = "invalid length 2, expected struct Event with 5 elements"},
          {.label = "no cursor expiry",
           .text = R"({"events":[],"nextCursor":"n","hasMore":false})",
           .error = "missing field `cursorExpiresAt`"},
          {.label = "events twice",
           .text = R"({"events":[],"events":[]})",
           .error = "duplicate field `events`"},
      },
      changes_from_json, nullptr);
}

}  // namespace
}  // namespace kestrom::contracts
