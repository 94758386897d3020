// The library arms over the fixture home: the shared parameter checks, the listing and its
// compact form, creating skills, reading windows of files, saving, and the guarded switches.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>
#include "dispatch_fixture.hpp"

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/host/envelopes.hpp"
#include "service/records.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;

// The frames a listing's reply in parts is sent as, read back from a socket pair.
std::vector<std::string> listing_frames_sent(const Value& result) {
  // The sender gets its own thread because this one drains the other end. A reply of many frames
  // can fill the socket's buffer, and a sender on the same thread would then block with nobody
  // reading.
  auto pipes = pipe_pair();
  std::thread host([&] {
    EXPECT_TRUE(reply_parts_send(pipes.host, rpc_reply(Value::integer(4), result),
                                 reply_part_lists("library.list"))
                    .has_value());
    // Ends the stream once the last frame is written, so that the reader gets "<closed>" and its
    // loop stops instead of waiting for another frame.
    pipes.host.stream().shutdown_both();
  });
  std::vector<std::string> frames;
  // The assignment sits inside the condition: each pass reads one frame, and the "<closed>" marker
  // ends the loop without being kept as a frame.
  for (std::string frame; (frame = raw_frame_read(pipes.client)) != "<closed>";) {
    frames.push_back(std::move(frame));
  }
  // Joined before the return because the thread uses this function's locals by reference, and
  // because destroying a std::thread that is still joinable ends the program.
  host.join();
  return frames;
}

// The reply the client joins from those frames.
Result<Value, HostError> listing_frames_joined(const std::vector<std::string>& frames) {
  // Needs at least one frame, since the last is taken with back(); the tests assert that there are
  // several before they call this.
  std::vector<Value> parts;
  // Each frame but the last is a part, whose content is under "part"; the last is the closing
  // reply. With 4 frames, i runs over 0, 1 and 2, and frame 3 closes.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i)
    parts.push_back(*json_of(frames[i]).find("part"));
  return reply_parts_collect(parts, json_of(frames.back()));
}

class LibraryArms : public DispatchFixture {
 protected:
  // Makes its own string, so the id outlives the temporary entry it is read from.
  std::string alpha_id() { return std::string(entry("alpha").find("id")->as_string()); }
};

// The rows pin the order of the checks as well as their words. With both summary and parts wrong,
// summary is named; readFile with the id "x" asks for the missing path before it says anything of
// the skill; an empty id counts as no id. A number among the agents leaves the name blank at the
// end of "unknown agent ".
TEST_F(LibraryArms, SharedParameterChecksComeFirst) {
  const struct {
    const char* method;
    const char* params;
    const char* message;
  } cases[] = {
      {"library.list", R"({"scope":"User"})", "unknown scope User (user)"},
      {"library.list", R"({"scope":"project"})", "project folders are no longer supported"},
      {"library.read", R"({"project":false})", "project folders are no longer supported"},
      {"library.list", R"({"parts":"yes"})", "parts must be a boolean"},
      {"library.list", R"({"summary":1,"parts":"yes"})", "summary must be a boolean"},
      {"library.readFile", R"({"id":"x"})", "path is required"},
      {"library.readFile", R"({"id":"","path":"a"})", "id is required"},
      {"library.create", R"({"name":"n"})", R"(agents is required (["claude", "codex"]))"},
      {"library.create", R"({"name":"n","agents":["claude",7]})", "unknown agent "},
      {"library.agent.setAll", R"({"agent":"claude"})", "enabled must be a boolean"},
      {"library.agent.setAll", R"({"agent":"claude","enabled":true,"includeGroups":1})",
       "includeGroups must be a boolean"},
      {"review.setupRepair", R"({})", "findings is required (finding ids)"},
      {"review.setupRepair", R"({"findings":["a",1]})", "findings are finding ids (strings)"},
  };
  // Code and message are both compared, as the same invalid_input code covers each row and would
  // not show which check answered.
  for (const auto& c : cases) {
    const HostError error = refusal(c.method, c.params);
    EXPECT_EQ(error.code, "invalid_input") << c.method << " " << c.params;
    EXPECT_EQ(error.message, c.message) << c.method << " " << c.params;
  }
  // A scope that is not text, or the person's own, passes.
  ok("library.list", R"({"scope":5})");
  // A null project passes as if it were not given, while the table above has false refused: it is
  // the presence of a value that counts, not whether it is true.
  ok("library.list", R"({"scope":"user","project":null})");
  // Neither the refusals nor the listings that went through may announce a change.
  EXPECT_TRUE(events().empty());
}

// Pins the exact set of keys in an entry, so a key added to or dropped from the listing must be
// changed here too.
TEST_F(LibraryArms, ListingEntriesCarryTheirKeysAndFingerprint) {
  const Value listing = ok("library.list", R"({"summary":true})");
  for (const char* key :
       {"agentCatalog", "discovery", "libraryHome", "skills", "version", "warnings"}) {
    EXPECT_NE(listing.find(key), nullptr) << key;
  }
  EXPECT_EQ(listing.find("libraryHome")->as_string(), home_.path().string());
  const Value alpha = entry("alpha");
  const std::vector<std::string> always = {
      "active",          "agentAvailability", "agents",      "availability", "browsingSources",
      "canToggleActive", "cloudSkillId",      "fingerprint", "folder",       "id",
      "localId",         "locations",         "managed",     "modified",     "name",
      "plugin",          "revision",          "scopes",      "skillFile",    "source",
      "statusDetail",    "summary",           "warnings"};
  for (const auto& key : always) EXPECT_NE(alpha.find(key), nullptr) << key;
  // contentHash and installName may be missing. They are counted apart so that the size check
  // below can be exact: 23 fixed keys plus 0, 1 or 2, and a key outside both groups fails it.
  std::size_t optional_keys =
      (alpha.find("contentHash") ? 1 : 0) + (alpha.find("installName") ? 1 : 0);
  EXPECT_EQ(alpha.as_object().size(), always.size() + optional_keys);

  // The fingerprint is the hash of these five fields written as JSON, and of nothing else. A new
  // summary alone leaves it as it was, while an agent switched on or off alters agentAvailability
  // and so the fingerprint, which is what lets the switches below notice a stale entry.
  Value five = Value::object();
  for (const char* key : {"active", "agentAvailability", "agents", "folder", "locations"}) {
    five.set(key, *alpha.find(key));
  }
  EXPECT_EQ(alpha.find("fingerprint")->as_string(),
            contracts::sha256_hex(contracts::json::to_json(five)));
}

// Two ways to the same listing are compared: the full answer, and the compact one cut into frames,
// joined and merged back. Both include the version, so it must not move between the two calls.
TEST_F(LibraryArms, ALargeListingTravelsInPartsAndReassemblesExactly) {
  for (int i = 0; i < 2000; ++i) {
    home_.skill(".agents/skills/bulk-" + std::to_string(i), "bulk-" + std::to_string(i));
  }
  const Value full = ok("library.list");
  // At least, not exactly, 2000: the fixture's own skills are listed beside the bulk ones.
  ASSERT_GE(full.find("skills")->as_array().size(), 2000u);
  const Value compact = ok("library.list", R"({"parts":true})");
  ASSERT_NE(compact.find("texts"), nullptr);
  EXPECT_LT(contracts::json::to_json(compact).size(), contracts::json::to_json(full).size());

  // Through the socket as the intake sends it, and back as the client joins it.
  const std::vector<std::string> frames = listing_frames_sent(compact);
  // More than two frames means at least two parts and the closing reply, so the listing was really
  // split. It also meets what the joining helper needs.
  ASSERT_GT(frames.size(), 2u);
  auto rejoined = listing_frames_joined(frames);
  ASSERT_TRUE(rejoined.has_value()) << rejoined.error().message;
  Value expanded = *rejoined;
  // Joining gives back only the compact form; this step expands it in place to the full one. The
  // comparison is on the written bytes, so a changed order of entries shows up as well.
  library_list_parts_merge(expanded);
  EXPECT_EQ(contracts::json::to_json(expanded), contracts::json::to_json(full));
}

// The listing hashes and compacts each entry as it makes it; every form must give the bytes
// that hashing and compacting the whole listing afterwards gives, with a name shared in any
// case, by folders of other names and of other content.
TEST_F(LibraryArms, EachListingFormEqualsTheWholeListingHashedAndCompactedAfterwards) {
  // Three entries share a name once case is ignored. "twin" and "other-folder" hold the same
  // content, while "twin-notes" gets a further file and so differs.
  home_.skill(".agents/skills/twin", "twin");
  home_.skill(".agents/skills/twin-notes", "Twin");
  home_.skill(".agents/skills/other-folder", "twin");
  home_.write(".agents/skills/twin-notes/notes.md", "different content\n");
  // Shared only once folded to lower case beyond ASCII, and a name no other entry has.
  home_.skill(".agents/skills/umlaut-lower",
              "\xc3\xbc"
              "ber");
  // The literal is split after the escape because B and E are hex digits: written in one piece,
  // "\x9cBER" would take them into the escape. The lower-case name above is split for the same
  // reason.
  home_.skill(".agents/skills/umlaut-upper",
              "\xc3\x9c"
              "BER");
  home_.skill(".agents/skills/alone", "alone");
  // The last form adds watched to the two options, and its answer must still have the same bytes
  // as without it.
  const std::string_view forms[] = {
      R"({"parts":true})",
      R"({"duplicateContentHashes":true})",
      R"({"duplicateContentHashes":true,"parts":true})",
      R"({"duplicateContentHashes":true,"parts":true,"watched":true})",
  };
  for (const std::string_view form : forms) {
    SCOPED_TRACE(form);
    // The request is parsed so that the same options choose which steps are applied by hand to the
    // expected listing.
    const Value params = json_of(form);
    const Value answer = ok("library.list", form);
    Value expected = ok("library.list", R"({"watched":true})");
    // The version moves only with changes; both listings read the same library.
    expected.set("version", *answer.find("version"));
    // Hashing comes before compacting, so the compact form is made from entries that already have
    // their contentHash. A form with neither step would be compared with the plain listing.
    if (params.find("duplicateContentHashes") != nullptr) duplicate_groups_json(expected);
    if (params.find("parts") != nullptr) skill_list_json(expected);
    EXPECT_EQ(contracts::json::to_json(answer), contracts::json::to_json(expected));
  }
  // The entries named alike, and only they, get a content hash: the twins' folders hold two
  // contents between them, the umlaut skills' SKILL.md files name them apart.
  std::set<std::string> hashes;
  std::set<std::string> hashed_folders;
  const Value hashed = ok("library.list", R"({"duplicateContentHashes":true})");
  for (const auto& skill : hashed.find("skills")->as_array()) {
    // An entry without a contentHash, or with one that is not text, counts as not hashed.
    if (const Value* hash = skill.find("contentHash"); hash != nullptr && hash->is_string()) {
      hashes.insert(std::string(hash->as_string()));
      const std::string folder(skill.find("folder")->as_string());
      // Keeps what follows the last slash, so a folder ending in "/skills/twin" gives "twin".
      hashed_folders.insert(folder.substr(folder.rfind('/') + 1));
    }
  }
  // Five folders but four hashes: "twin" and "other-folder" share one, "twin-notes" has its own,
  // and the two umlaut skills have one each.
  EXPECT_EQ(hashes.size(), 4u);
  // Comparing the whole set also proves the other side: "alone" and the fixture's own skills must
  // not turn up with a hash.
  EXPECT_EQ(hashed_folders, (std::set<std::string>{"other-folder", "twin", "twin-notes",
                                                   "umlaut-lower", "umlaut-upper"}));
}

// The listing in parts carries each entry as the text it wrote when it made it; the frames must
// be the bytes that writing the whole tree of the same listing gives, for names and folders in
// other scripts, quotes and escapes, shared names and the agents' entries, over several parts.
TEST_F(LibraryArms, TheListingsPartsCarryTheBytesTheWholeTreeWouldBeWrittenAs) {
  // Each row strains the writing of JSON in another way: letters beyond ASCII, quotes and a
  // backslash, a four-byte character, and a folder with the control byte 1 and a tab in its name.
  // Some literals are split because the next letter, such as c or d, would be read as part of the
  // hex escape. "Twin" and "twin" share a name so that hashes are written too.
  const struct {
    const char* folder;
    const char* name;
  } odd[] = {
      {".agents/skills/f\xc3\xb6lder mit Leerzeichen",
       "\xc3\x9c"
       "n\xc3\xaf"
       "c\xc3\xb6"
       "de skill"},
      {".agents/skills/rocket", "launch \"now\" back\\slash \xf0\x9f\x9a\x80"},
      {".agents/skills/ctl\x01tab\there", "control"},
      {".agents/skills/twin-\xe6\x97\xa5\xe6\x9c\xac", "Twin"},
      {".agents/skills/twin", "twin"},
      {".codex/skills/codex-own", "codex \xe2\x80\x94 own"},
  };
  for (const auto& skill : odd) {
    // The file is written by hand so that the name stands in the front matter exactly as given,
    // quotes and backslash included.
    home_.write(std::string(skill.folder) + "/SKILL.md",
                "---\nname: " + std::string(skill.name) + "\ndescription: Odd one.\n---\n# Odd\n",
                0644);
  }
  home_.write(".agents/skills/twin/notes.md", "other content\n");
  // Enough entries to spread the listing over several frames, so that the cuts between parts are
  // compared as well; the check for more than three frames below confirms it.
  for (int i = 0; i < 700; ++i) {
    home_.skill(".agents/skills/bulk-" + std::to_string(i), "bulk-" + std::to_string(i));
  }
  const Value streamed = ok("library.list", R"({"duplicateContentHashes":true,"parts":true})");
  Value tree = ok("library.list", R"({"watched":true})");
  tree.set("version", *streamed.find("version"));
  duplicate_groups_json(tree);
  skill_list_json(tree);
  // What is compared: entries held as their written text against entries held as objects.
  ASSERT_GT(tree.find("skills")->as_array().size(), 700u);
  // An entry held as its written text answers is_number, one held as a tree answers is_object.
  // Without these two checks both listings could be held the same way, and equal frames would
  // prove nothing about the written text.
  for (const Value& entry : streamed.find("skills")->as_array()) ASSERT_TRUE(entry.is_number());
  for (const Value& entry : tree.find("skills")->as_array()) ASSERT_TRUE(entry.is_object());
  const std::vector<std::string> frames = listing_frames_sent(streamed);
  ASSERT_GT(frames.size(), 3u);
  // The frames are compared one by one, so the listing must be cut at the same places too, not
  // only add up to the same bytes.
  EXPECT_EQ(frames, listing_frames_sent(tree));

  // The odd texts arrive as they were named, and the agents' entries with them.
  auto rejoined = listing_frames_joined(frames);
  ASSERT_TRUE(rejoined.has_value()) << rejoined.error().message;
  std::set<std::string> names;
  std::size_t with_agents = 0;
  // The entries are read straight after joining, without the merge: name and agentAvailability are
  // found on each entry of the compact form too.
  for (const Value& entry : rejoined->find("skills")->as_array()) {
    names.insert(std::string(entry.find("name")->as_string()));
    const Value* agents = entry.find("agentAvailability");
    // Adds the truth value as 1 or 0. An entry counts only if its agentAvailability is an object
    // with something in it.
    with_agents += agents != nullptr && agents->is_object() && !agents->as_object().empty();
  }
  for (const auto& skill : odd) EXPECT_GE(names.count(skill.name), 1u) << skill.name;
  // More than the 700 bulk entries, so at least one of the others carries its agents as well.
  EXPECT_GT(with_agents, 700u);
}

TEST_F(LibraryArms, CreateWritesTheTemplateAndReportsItsRevision) {
  // The folder is named after a simplified form of the name, "My Skill!" becoming "my-skill", and
  // the front matter takes that form too. The heading keeps the name as typed, and a description
  // of blanks only is replaced by it.
  const Value made =
      ok("library.create", R"({"name":"My Skill!","description":"  ","agents":["claude"]})");
  const std::string folder(made.find("folder")->as_string());
  EXPECT_EQ(folder, (home_.shared() / "my-skill").string());
  const std::string text = home_.read(".agents/skills/my-skill/SKILL.md");
  EXPECT_EQ(text,
            "---\nname: my-skill\ndescription: \"My Skill!\"\n---\n\n# My Skill!\n\nWrite the "
            "instructions your agents should follow here.\n");
  // 48 bytes of front matter with its dashes, a blank line, 12 for the heading, another blank line
  // and 55 for the sentence. A change to the template has to change this sum.
  EXPECT_EQ(text.size(), 117u);
  const Value read =
      ok("library.read", R"({"id":")" + std::string(made.find("id")->as_string()) + R"("})");
  // A skill's revision is the hash of the text of its SKILL.md, so a client holding that text can
  // work it out itself.
  EXPECT_EQ(read.find("revision")->as_string(), contracts::sha256_hex(text));
  EXPECT_EQ(read.find("managed")->as_string(), "none");

  // A quote and a line break in the description must come out escaped inside the quoted value. A
  // raw line break would put "and more" on a line of its own in the front matter.
  ok("library.create",
     R"({"name":"Quoted","description":"says \"hi\"\nand more","agents":["codex"]})");
  EXPECT_NE(home_.read(".agents/skills/quoted/SKILL.md")
                .find("description: \"says \\\"hi\\\"\\nand more\"\n"),
            std::string::npos);
}

TEST_F(LibraryArms, ASkillIsDuplicatedRenamedRemovedAndRestored) {
  // The copy gets a new folder and a new name in its SKILL.md; its other files come along
  // unchanged.
  const Value copy =
      ok("library.duplicate", R"({"id":")" + alpha_id() + R"(","name":"Alpha Copy"})");
  EXPECT_EQ(copy.find("folder")->as_string(), (home_.shared() / "alpha-copy").string());
  // rfind from position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this.
  EXPECT_EQ(home_.read(".agents/skills/alpha-copy/SKILL.md").rfind("---\nname: alpha-copy\n", 0),
            0u);
  EXPECT_EQ(home_.read(".agents/skills/alpha-copy/notes.md"), "private notes\n");
  // One id is followed through the rest of the test: it stays the same when the folder is renamed,
  // and again when the skill is removed and brought back.
  const std::string id(copy.find("id")->as_string());

  const Value renamed = ok("library.rename", R"({"id":")" + id + R"(","name":"Second"})");
  EXPECT_EQ(renamed.find("folder")->as_string(), (home_.shared() / "second").string());
  EXPECT_EQ(renamed.find("id")->as_string(), id);

  const Value removed = ok("library.remove", R"({"id":")" + id + R"("})");
  // Restoring goes by this id of the removal, not by the skill's own id.
  const std::string removed_id(removed.find("removedId")->as_string());
  EXPECT_FALSE(std::filesystem::exists(home_.shared() / "second"));
  const Value listed = ok("library.removed");
  // An assertion rather than an expectation, because the next line takes the first item.
  ASSERT_EQ(listed.find("items")->as_array().size(), 1u);
  const Value& item = listed.find("items")->as_array()[0];
  EXPECT_EQ(item.find("removedId")->as_string(), removed_id);
  EXPECT_EQ(item.find("reason")->as_string(), "manual");
  EXPECT_EQ(item.find("folder")->as_string(), (home_.shared() / "second").string());

  const Value restored = ok("library.restore", R"({"removedId":")" + removed_id + R"("})");
  EXPECT_EQ(restored.find("folder")->as_string(), (home_.shared() / "second").string());
  EXPECT_EQ(restored.find("id")->as_string(), id);
  // Four calls changed the library: duplicate, rename, remove and restore. Listing the removed
  // skills adds no event.
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(refusal("library.remove", R"({"id":"no-such-skill"})").message,
            "no skill no-such-skill; refresh the library");
}

TEST_F(LibraryArms, ReadFileGivesWindowsOfAtMostHalfAMebibyte) {
  std::string big(600'000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
  home_.write(".agents/skills/alpha/big.txt", big, 0644);
  const std::string id = R"({"id":")" + alpha_id() + R"(","path":"big.txt")";
  const Value first = ok("library.readFile", id + "}");
  // 524,288 is 512 times 1024, the largest window, though the file has 600,000 bytes and no length
  // was asked for.
  EXPECT_EQ(first.find("length")->as_u64(), 524'288u);
  EXPECT_FALSE(first.find("complete")->as_bool());
  // Base64 writes 4 characters for every 3 bytes begun: 524,288 bytes make 174,763 groups, so
  // 699,052 characters.
  EXPECT_EQ(first.find("base64")->as_string().size(), 699'052u);
  // The hash is of the whole file, not of the window, so a client can check the file once it has
  // put the windows together.
  EXPECT_EQ(first.find("sha256")->as_string(), contracts::sha256_hex(big));
  const Value rest = ok("library.readFile", id + R"(,"offset":524288})");
  // 600,000 less 524,288 leaves 75,712. The window counts as complete because it reaches the end
  // of the file, even though it does not begin at its start.
  EXPECT_EQ(rest.find("length")->as_u64(), 75'712u);
  EXPECT_TRUE(rest.find("complete")->as_bool());
  EXPECT_NE(rest.find("base64"), nullptr);
  // An offset equal to the size is allowed and gives an empty window; one byte further is refused.
  const Value end = ok("library.readFile", id + R"(,"offset":600000})");
  EXPECT_EQ(end.find("length")->as_u64(), 0u);
  EXPECT_EQ(refusal("library.readFile", id + R"(,"offset":600001})").message,
            "offset is beyond the end of the file");

  // A small text file read in one go comes with its content as plain text.
  const Value whole = ok("library.readFile", R"({"id":")" + alpha_id() + R"(","path":"notes.md"})");
  EXPECT_EQ(whole.find("text")->as_string(), "private notes\n");

  // A link inside the skill whose target lies outside it, for the check after the loop.
  home_.link("/etc/hostname", ".agents/skills/alpha/outside");
  const std::string prefix = R"({"id":")" + alpha_id() + R"(","path":")";
  // These are refused for their form alone, even where the file exists. The last one is unescaped
  // twice, by C++ and then by JSON, so the path that arrives is a, one backslash, b.
  for (const char* bad :
       {"a//b", "/notes.md", "notes.md/", "./notes.md", "../beta/SKILL.md", "a\\\\b"}) {
    EXPECT_EQ(refusal("library.readFile", prefix + bad + R"("})").message,
              "path must be a relative path inside the skill")
        << bad;
  }
  // The path is well formed, so it passes the check above; it is refused for where the link leads,
  // with a message of its own.
  EXPECT_EQ(refusal("library.readFile", prefix + R"(outside"})").message,
            "the file is outside this skill");
  EXPECT_EQ(
      refusal("library.readFile", prefix + R"(missing.md"})").message.rfind("missing.md: ", 0), 0u);
}

TEST_F(LibraryArms, SavesCheckTheirRevisionAndKeepTheFileWhenStale) {
  const std::string id = alpha_id();
  const std::string before = home_.read(".agents/skills/alpha/notes.md");
  // The expected revision has the form of a sha256 but is not that of the file, so the save is
  // refused as stale and not as malformed, and the file stays as it was.
  const HostError stale =
      refusal("library.saveFile", R"({"id":")" + id +
                                      R"(","path":"notes.md","text":"x","expectedRevision":")" +
                                      std::string(64, '0') + R"("})");
  EXPECT_EQ(stale.code, "review_stale");
  EXPECT_EQ(home_.read(".agents/skills/alpha/notes.md"), before);
  // Giving both is refused even when both are empty: what counts is that the keys are there, not
  // what they hold.
  EXPECT_EQ(
      refusal("library.saveFile", R"({"id":")" + id + R"(","path":"n.md","text":"","base64":""})")
          .message,
      "pass exactly one of text or base64");
  EXPECT_EQ(
      refusal("library.saveFile", R"({"id":")" + id + R"(","path":"n.md","base64":"!"})").message,
      "base64 is not valid");
  EXPECT_EQ(refusal("library.saveFile",
                    R"({"id":")" + id + R"(","path":"n.md","text":"","expectedRevision":5})")
                .message,
            "expectedRevision is a sha256 or null (a new file)");
  // "aGk=" decodes to "hi", and the revision is the hash of those two bytes, not of the base64
  // text.
  const Value saved =
      ok("library.saveFile", R"({"id":")" + id + R"(","path":"docs/new.md","base64":"aGk="})");
  EXPECT_EQ(saved.find("revision")->as_string(), contracts::sha256_hex("hi"));
  EXPECT_EQ(home_.read(".agents/skills/alpha/docs/new.md"), "hi");
  // For a skill's own text an empty string counts as missing, whereas the empty text given to
  // saveFile above got as far as the check of its revision.
  EXPECT_EQ(refusal("library.save", R"({"id":")" + id + R"(","text":""})").message,
            "text is required");
}

TEST_F(LibraryArms, StaleFingerprintsRefuseEverySwitch) {
  const std::string id = alpha_id();
  // Only the beginning of a request: it ends in a comma, and each row's rest adds its fields and
  // the closing brace.
  const std::string stale =
      R"({"id":")" + id + R"(","expectedFingerprint":")" + std::string(64, 'A') + R"(",)";
  // The rows for active and enabled also carry a string where a boolean belongs. They are still
  // answered as stale, which shows that the fingerprint is compared before the new value is looked
  // at.
  const struct {
    const char* method;
    const char* rest;
    const char* message;
  } cases[] = {
      {"library.active.set", R"("active":"no"})",
       "this skill changed on disk; refresh and try again"},
      {"library.agents.set", R"("agents":[]})",
       "this skill changed on disk; refresh and try again"},
      {"library.agent.set", R"("agent":"claude","enabled":"true"})",
       "agent availability changed; refresh and try again"},
  };
  for (const auto& c : cases) {
    const HostError error = refusal(c.method, stale + c.rest);
    EXPECT_EQ(error.code, "review_stale") << c.method;
    EXPECT_EQ(error.message, c.message) << c.method;
  }
  const std::string current(entry("alpha").find("fingerprint")->as_string());
  // With the current fingerprint the same wrong value is reached and gets its own message.
  EXPECT_EQ(refusal("library.agent.set", R"({"id":")" + id + R"(","expectedFingerprint":")" +
                                             current + R"(","agent":"claude","enabled":"true"})")
                .message,
            "enabled must be a boolean");
  // An empty fingerprint is treated as not given, rather than as one that no longer matches.
  EXPECT_EQ(
      refusal("library.agents.set", R"({"id":")" + id + R"(","expectedFingerprint":""})").message,
      "expectedFingerprint is required");
  EXPECT_TRUE(events().empty());
}

TEST_F(LibraryArms, SwitchesCompareFingerprintsExactlyAndNameEachAgentOnce) {
  const Value before = entry("alpha");
  const std::string id(before.find("id")->as_string());
  const std::string current(before.find("fingerprint")->as_string());
  std::string upper = current;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A fingerprint made of digits alone would look the same in upper case; this makes sure that the
  // request below really differs.
  ASSERT_NE(upper, current);
  EXPECT_EQ(refusal("library.active.set", R"({"id":")" + id + R"(","expectedFingerprint":")" +
                                              upper + R"(","active":false})")
                .code,
            "review_stale");

  // Naming an agent twice is naming it once; the answer is the entry after the switch.
  const Value twice = ok("library.agents.set", R"({"id":")" + id + R"(","expectedFingerprint":")" +
                                                   current + R"(","agents":["claude","claude"]})");
  EXPECT_EQ(twice.find("agentAvailability")->find("claude")->find("state")->as_string(), "on");
  // The list is the whole choice, not an addition to it: codex was not named and so is off.
  EXPECT_EQ(twice.find("agentAvailability")->find("codex")->find("state")->as_string(), "off");
  // The answer already carries the new fingerprint, so a client can make its next switch without
  // listing again.
  EXPECT_EQ(twice.find("fingerprint")->as_string(),
            entry("alpha").find("fingerprint")->as_string());
}

TEST_F(LibraryArms, SwitchingCodexOffChangesOnlyThatEntryOfItsConfig) {
  const std::string skill = (home_.shared() / "alpha").string();
  // The entry for the skill stands between tables and comments that have nothing to do with it, so
  // anything else that is rewritten, reordered or lost shows in the comparison below.
  const std::string config =
      "# my settings\nmodel = \"gpt\"  # the usual\n\n[profiles.work]\nmodel = \"o3\"\n\n"
      "[[skills.config]]\npath = \"" +
      skill +
      "\"\nenabled = true  # keep\n\n"
      "[tools]\nweb = true\n";
  home_.write(".codex/config.toml", config);
  // Read after the config is written, so that the fingerprint sent with the switch already takes
  // the config into account.
  const Value before = entry("alpha");
  const Value after =
      ok("library.agent.set", R"({"id":")" + std::string(before.find("id")->as_string()) +
                                  R"(","expectedFingerprint":")" +
                                  std::string(before.find("fingerprint")->as_string()) +
                                  R"(","agent":"codex","enabled":false})");
  std::string expected = config;
  // The replaced text is 22 characters long: 14 for the setting, two spaces and 6 for the comment.
  // The spacing and the comment after the value must survive.
  expected.replace(expected.find("enabled = true  # keep"), 22, "enabled = false  # keep");
  EXPECT_EQ(home_.read(".codex/config.toml"), expected);
  EXPECT_NE(after.find("fingerprint")->as_string(), before.find("fingerprint")->as_string());
  EXPECT_EQ(after.find("agentAvailability")->find("codex")->find("state")->as_string(), "off");
  // The watcher's copy takes the switched entry at once and announces it; then the frame's event.
  const auto emitted = events();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back(),
            R"(status.changed {"domains":["library"],"reason":"library.agent.set"})");
  // Stops before the last event, which was checked above. There may be no earlier ones, and then
  // the loop does nothing.
  for (std::size_t i = 0; i + 1 < emitted.size(); ++i) {
    EXPECT_TRUE(emitted[i].starts_with("library.changed ")) << emitted[i];
    EXPECT_NE(emitted[i].find(std::string(before.find("id")->as_string())), std::string::npos);
  }
}

// A listing narrowed to a name holds the skills a person may mean by it, each entry as the whole
// listing gives it: before any listing, from the host's copy once it is current, and after a
// change on disk that no listing has read yet.
TEST_F(LibraryArms, ANameNarrowsTheListingToTheSkillsItMayMean) {
  const auto named = [&](std::string_view name) {
    return ok("library.list", R"({"name":")" + std::string(name) + R"("})");
  };
  // The listing is passed in, so the narrowed answer is made before entry() is called in here;
  // otherwise the first call below would no longer be the first listing. A failed ASSERT leaves
  // only this lambda, and the test goes on.
  const auto only_alpha = [&](const Value& listing) {
    ASSERT_NE(listing.find("agentCatalog"), nullptr);
    const auto& skills = listing.find("skills")->as_array();
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(contracts::json::to_json(skills[0]), contracts::json::to_json(entry("alpha")));
  };
  // In the compact form the client asks for, joined again as the client joins it.
  const auto named_compact = [&] {
    // Written out and parsed again because in this form the entries are held as their text; the
    // merge then works on objects, as it does for the client.
    Value compact = json_of(contracts::json::to_json(
        ok("library.list", R"({"duplicateContentHashes":true,"name":"alpha","parts":true})")));
    library_list_parts_merge(compact);
    return compact;
  };
  only_alpha(named("alpha"));  // the first listing of this host
  home_.write(".agents/skills/alpha/notes.md", "read by the next listing\n");
  only_alpha(named_compact());
  (void)ok("library.list");
  only_alpha(named_compact());
  // A skill is found by its name in any case and also by its id.
  for (const std::string& name : {std::string("ALPHA"), alpha_id()}) {
    SCOPED_TRACE(name);
    only_alpha(named(name));
  }
  EXPECT_TRUE(named("no such skill").find("skills")->as_array().empty());
  // The description shows up as the entry's summary, so an answer still made from the earlier
  // listing would be caught by the next check.
  home_.write(".agents/skills/alpha/SKILL.md", "---\nname: alpha\ndescription: changed\n---\n");
  const Value changed = named("alpha");
  EXPECT_EQ(changed.find("skills")->as_array().at(0).find("summary")->as_string(), "changed");
  only_alpha(changed);
  EXPECT_EQ(refusal("library.list", R"({"name":5})").message, "name must be a string");
  // A null name does not narrow the listing, while a number is refused.
  EXPECT_GT(ok("library.list", R"({"name":null})").find("skills")->as_array().size(), 1u);
}

// A switch compares the fingerprint with the skill as it is on disk when it arrives: a change
// written just before it, which no listing has read, makes the listed fingerprint stale; with
// nothing changed the switch goes through on it and answers the entry a listing then gives.
TEST_F(LibraryArms, ASwitchComparesWithTheSkillAsItIsOnDiskNow) {
  (void)ok("library.list");
  const Value before = entry("alpha");
  // Returns the raw result instead of insisting on success, as the first switch must fail and the
  // later ones must pass.
  const auto switch_codex = [&](const Value& listed, bool enabled) {
    return call("library.agent.set", R"({"id":")" + std::string(listed.find("id")->as_string()) +
                                         R"(","expectedFingerprint":")" +
                                         std::string(listed.find("fingerprint")->as_string()) +
                                         R"(","agent":"codex","enabled":)" +
                                         (enabled ? "true" : "false") + "}");
  };
  // Turns codex off for alpha behind the host's back. That alters agentAvailability, one of the
  // fields in the fingerprint, so the entry read before no longer matches.
  home_.write(".codex/config.toml", "model = \"gpt\"\n\n[[skills.config]]\npath = \"" +
                                        (home_.shared() / "alpha/SKILL.md").string() +
                                        "\"\nenabled = false\n");
  const auto stale = switch_codex(before, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "review_stale");
  // The config has just turned codex off, so on, off and on again each make a real change. Each
  // round reads the entry anew, because the switch before it changed the fingerprint.
  for (const bool enabled : {true, false, true}) {
    const Value now = entry("alpha");
    const auto after = switch_codex(now, enabled);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(contracts::json::to_json(*after), contracts::json::to_json(entry("alpha")));
  }
}

TEST_F(LibraryArms, SetupFindingsCarryTheirActionsAndAreRepairedThroughAReview) {
  // Claude's folder links to a shared library that was moved away.
  std::filesystem::remove(home_.path() / ".claude/skills");
  // The link's target is relative to the .claude folder and so points at .agents/skills, which no
  // longer exists after this move: the link dangles.
  std::filesystem::rename(home_.shared(), home_.path() / ".agents/moved");
  home_.link("../.agents/skills", ".claude/skills");
  const Value health = ok("library.setupHealth");
  EXPECT_FALSE(health.find("healthy")->as_bool());
  ASSERT_NE(health.find("locations"), nullptr);
  std::vector<std::string> repairable;
  for (const auto& finding : health.find("findings")->as_array()) {
    ASSERT_NE(finding.find("actions"), nullptr) << json_text(finding);
    // Each step of a repair in words, as the review will show it.
    for (const auto& action : finding.find("actions")->as_array()) {
      const Value* description = action.find("description");
      ASSERT_TRUE(description != nullptr && description->is_string()) << json_text(action);
      EXPECT_FALSE(description->as_string().empty());
    }
    // Only findings that are marked repairable and also have steps to carry out are used; the
    // others still have to carry their actions key.
    if (finding.find("repairable")->as_bool() && !finding.find("actions")->as_array().empty()) {
      repairable.emplace_back(finding.find("id")->as_string());
    }
  }
  ASSERT_FALSE(repairable.empty()) << json_text(health);

  // An empty list of findings is refused, so there is no review that would do nothing.
  EXPECT_EQ(refusal("review.setupRepair", R"({"findings":[]})").code, "invalid_input");
  const Value review =
      ok("review.setupRepair", R"({"findings":[")" + repairable.front() + R"("]})");
  EXPECT_EQ(review.find("kind")->as_string(), "setupRepair");
  EXPECT_EQ(json_text(*review.find("findings")), R"([")" + repairable.front() + R"("])");
  EXPECT_EQ(review.find("expiresAt")->as_u64(), 1'700'000'600u);
  // Making the review announces nothing; the events come with the apply.
  EXPECT_TRUE(events().empty());
  // The apply names only the review's token, not the findings, and must report as many actions as
  // the review listed.
  const Value applied =
      ok("operation.apply",
         R"({"reviewToken":")" + std::string(review.find("reviewToken")->as_string()) + R"("})");
  EXPECT_EQ(applied.find("actions")->as_u64(), review.find("actions")->as_array().size());
  EXPECT_EQ(events().size(), 3u);
}

}  // namespace
}  // namespace kestrom::host::testing
