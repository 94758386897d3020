/*
 * Checks the JSON and the descriptions made for setup actions and for the findings that carry
 * them. An action is one of several structs held in SetupAction; its description is built from its
 * paths and becomes part of its JSON object, whose keys are sorted. When a path is not UTF-8 the
 * full object cannot be made, and the tests pin down what is still returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/stored/setup.hpp"

namespace kestrom::contracts {
namespace {

TEST(StoredSetupAction, ObjectsAndDescriptions) {
  struct Row {
    SetupAction action;
    std::string json;
  };
  // The description names a folder by its last path component, and a trailing slash does not
  // matter: "/h/.agents/skills/pdf/" gives "pdf".
  const std::vector<Row> rows = {
      {SetupDirectory{"/h/.agents/skills"},
       R"({"action":"directory","description":"Create folder: /h/.agents/skills",)"
       R"("path":"/h/.agents/skills"})"},
      {SetupLink{"/h/.claude/skills/a", "/h/.agents/skills/a"},
       R"({"action":"link","description":"Link /h/.claude/skills/a → /h/.agents/skills/a",)"
       R"("link":"/h/.claude/skills/a","target":"/h/.agents/skills/a"})"},
      {SetupUnlink{"/h/.claude/skills/a"},
       R"({"action":"unlink","description":"Remove link only: /h/.claude/skills/a",)"
       R"("link":"/h/.claude/skills/a"})"},
      {SetupMove{"/h/old", "/h/new"},
       R"({"action":"move","description":"Move /h/old → /h/new","from":"/h/old","to":"/h/new"})"},
      {SetupAvailability{"/h/.agents/skills/pdf/", Agents{true, true}},
       R"({"action":"availability","agents":{"claude":true,"codex":true},)"
       R"("description":"Keep pdf available to Claude and Codex","folder":"/h/.agents/skills/pdf/"})"},
      {SetupAvailability{"/h/pdf", Agents{false, false}},
       R"({"action":"availability","agents":{"claude":false,"codex":false},)"
       R"("description":"Keep pdf available to no agent","folder":"/h/pdf"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json::to_json(setup_action_json(row.action)), row.json);
  }
  EXPECT_EQ(setup_agents_text(Agents{true, false}), "Claude");
  EXPECT_EQ(setup_agents_text(Agents{false, true}), "Codex");
  // "/" and "/h/.." have no usable last name, so the name is empty and two spaces remain.
  EXPECT_EQ(setup_action_text(SetupAvailability{"/", Agents{}}), "Keep  available to no agent");
  EXPECT_EQ(setup_action_text(SetupAvailability{"/h/..", Agents{}}), "Keep  available to no agent");
}

// An action whose path is not UTF-8 still tells the person what it would do.
TEST(StoredSetupAction, PathsThatAreNotUtf8) {
  const SetupAction action = SetupLink{"/h/\xff", "/t"};
  // The strict form reports the error; setup_action_json below falls back to an object holding the
  // description alone, with the bad byte shown as U+FFFD.
  EXPECT_EQ(setup_action_to_json(action).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(json::to_json(setup_action_json(action)), R"({"description":"Link /h/)"
                                                      "\xef\xbf\xbd"
                                                      R"( → /t"})");
}

TEST(StoredSetupFinding, WithItsActions) {
  SetupFinding finding;
  finding.id = "f1";
  finding.kind = "brokenLink";
  finding.message = "The link is broken.";
  finding.path = "/h/.claude/skills/a";
  finding.repairable = true;
  finding.actions = {SetupUnlink{"/h/.claude/skills/a"}};
  // "optional" was not set above and is still written, as false.
  EXPECT_EQ(json::to_json(setup_finding_json(finding)),
            R"({"actions":[{"action":"unlink","description":"Remove link only: )"
            R"(/h/.claude/skills/a","link":"/h/.claude/skills/a"}],"id":"f1","kind":"brokenLink",)"
            R"("message":"The link is broken.","optional":false,"path":"/h/.claude/skills/a",)"
            R"("repairable":true})");
  finding.path = "/h/\xff";
  finding.actions.clear();
  // One bad path drops the id, kind and message too; only the action list stays, here empty.
  EXPECT_EQ(json::to_json(setup_finding_json(finding)), R"({"actions":[]})");
}

}  // namespace
}  // namespace kestrom::contracts
