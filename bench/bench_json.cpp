// The strict gate and a record read of a 6 MiB hosted answer (a page of skill records), each
// beside simdjson doing the same work in the same run: simdjson's DOM parse is the reference
// for the gate, and simdjson's parse plus extraction into the same structs the reference for
// the record read.
//
// Then the host's own documents as values: a status snapshot's reply at 1,000 synced skills (about
// 0.9 MB, what each `kestrom sync once` reads and the host writes) and request frames, each read
// and written.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_index.hpp"
#include "kestrom/contracts/json.hpp"

namespace bench {

// Exactly these members are compared in both record reads. The records answer() writes have an
// accountId and no groupId, so in these runs group_id stays empty.
struct Owner {
  std::string kind;
  std::optional<std::string> account_id;
  std::optional<std::string> group_id;
};

// Two readers fill this struct: the Record table below and the hand-written loop in
// BM_SimdjsonRecordRead. A member added here needs a row in the table, a line in that loop and a
// key in answer(), or the two benchmarks stop doing equal work. The "link" object in each
// generated record has no member here.
struct Skill {
  std::string skill_id;
  Owner owner;
  std::int64_t version = 0;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::string current_revision_id;
  std::string state;
  std::string updated_at;
  std::int64_t removed_revisions = 0;
  std::optional<std::string> deleted_at;
};

struct Page {
  std::vector<Skill> items;
  std::optional<std::string> next_cursor;
};

}  // namespace bench

namespace kestrom::contracts::json {

// An explicit specialization has to be declared before the first use that would instantiate the
// template, so these tables stand ahead of the benchmarks that read a bench::Page. They are
// ordered from the innermost record outwards: a Page holds Skills and a Skill holds an Owner.
template <>
struct Record<bench::Owner> {
  static constexpr std::string_view name = "Owner";
  static constexpr auto fields = FieldTable{required("kind", &bench::Owner::kind),
                                            defaulted("accountId", &bench::Owner::account_id),
                                            defaulted("groupId", &bench::Owner::group_id)};
};

template <>
struct Record<bench::Skill> {
  static constexpr std::string_view name = "Skill";
  // Each row ties a JSON key to a member pointer. The key must be spelled exactly as answer()
  // writes it and as BM_SimdjsonRecordRead looks it up; the compiler checks the member but not the
  // string.
  static constexpr auto fields = FieldTable{
      required("skillId", &bench::Skill::skill_id),
      required("owner", &bench::Skill::owner),
      required("version", &bench::Skill::version),
      required("name", &bench::Skill::name),
      required("description", &bench::Skill::description),
      defaulted("tags", &bench::Skill::tags),
      required("currentRevisionId", &bench::Skill::current_revision_id),
      required("state", &bench::Skill::state),
      required("updatedAt", &bench::Skill::updated_at),
      defaulted("removedRevisions", &bench::Skill::removed_revisions),
      defaulted("deletedAt", &bench::Skill::deleted_at),
  };
};

template <>
struct Record<bench::Page> {
  static constexpr std::string_view name = "Wire";
  static constexpr auto fields = FieldTable{required("items", &bench::Page::items),
                                            defaulted("nextCursor", &bench::Page::next_cursor)};
};

}  // namespace kestrom::contracts::json

namespace {

namespace json = kestrom::contracts::json;

// Starts from 36 dashes and overwrites all but positions 8, 13, 18 and 23, which leaves 32 hex
// digits grouped 8-4-4-4-12. Each digit takes one draw, so a call moves the generator on by 32,
// and adding or removing a call changes every random value drawn after it.
std::string hex_id(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '-');
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) id[i] = kHex[random() % 16];
  }
  return id;
}

// A page of skill records just under the 6 MiB bound, with escapes and non-ASCII text.
const std::string& answer() {
  // Built on the first call and shared by every benchmark over the 6 MiB body. Each of them binds
  // the reference before its loop, so the building is not timed.
  static const std::string body = [] {
    // The fixed seed gives repeated runs of one build the same bytes to measure.
    std::mt19937_64 random(7);
    std::string out = R"({"items":[)";
    const std::string closing = R"(],"nextCursor":"c-000042"})";
    // The loop has no condition of its own; the size test below ends it.
    for (int i = 0;; ++i) {
      // In the raw literals the backslashes reach the JSON unchanged: \" stays an escaped quote,
      // and C:\\tools decodes to one backslash. A reader therefore has to unescape every
      // description and cannot simply copy it. The run of 0 to 119 x's varies the record length,
      // so records do not fall at regular offsets.
      std::string item = "{\"skillId\":\"" + hex_id(random) +
                         R"(","owner":{"kind":"account","accountId":")" + hex_id(random) +
                         R"("},"version":)" + std::to_string(random() % 100000) +
                         R"(,"name":"skill-)" + std::to_string(i) +
                         R"(","description":"Writes release notes from \"git log\" output; )"
                         R"(handles café-style names and paths like C:\\tools\\bin. )" +
                         std::string(random() % 120, 'x') +
                         R"(","tags":["docs","release",)"
                         R"("notes"],"currentRevisionId":")" +
                         hex_id(random) +
                         R"(","state":"active","updatedAt":"2026-12-16T20:30:44Z",)"
                         R"("removedRevisions":)" +
                         std::to_string(random() % 5) +
                         R"(,"deletedAt":null,"link":{"kind":"github","url":"https://github.com/)"
                         R"(example/skills/tree/main/notes"}})";
      // Tests before appending, and counts the comma and the closing text, so the finished body
      // never exceeds the bound. The closing text is 26 bytes: with 600 bytes left, an item of 573
      // still fits (573 + 1 + 26 = 600) and one of 574 ends the page.
      if (out.size() + item.size() + 1 + closing.size() > json::kMaxResponseBytes) break;
      if (i > 0) out += ',';
      out += item;
    }
    out += closing;
    return out;
  }();
  return body;
}

void BM_ResponseJsonCheck(benchmark::State& state) {
  const std::string& body = answer();
  for (auto _ : state) {
    auto ok = json::response_json_check(body);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  // Counts the bytes of the body, so the report shows a throughput. The benchmarks over answer()
  // all use this same count, which makes their rates directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ResponseJsonCheck)->Unit(benchmark::kMillisecond);

// The gate's exact reading alone: the whole gate where the processor lacks AVX2.
void BM_ResponseJsonCheckExactly(benchmark::State& state) {
  const std::string& body = answer();
  for (auto _ : state) {
    auto ok = json::response_json_check_exactly(body);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ResponseJsonCheckExactly)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& body = answer();
  // simdjson reads a little past the end of its input and needs spare bytes there. The padded copy
  // is made once, ahead of the loop, so the parse is timed without it.
  const simdjson::padded_string padded(body);
  // One parser serves all iterations, so its buffers are reused rather than allocated for each
  // parse. The parsed document lives in those buffers and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson refused the answer");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

// Calls from_json directly on the body, with no separate response_json_check beforehand.
void BM_RecordRead(benchmark::State& state) {
  const std::string& body = answer();
  for (auto _ : state) {
    auto page = json::from_json<bench::Page>(body);
    if (!page) state.SkipWithError(page.error().display().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond);

// Same body and same Page as BM_RecordRead, but through decode_response, the single call from
// response text to record.
void BM_GateThenRecordRead(benchmark::State& state) {
  const std::string& body = answer();
  for (auto _ : state) {
    auto page = json::decode_response<bench::Page>(body);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GateThenRecordRead)->Unit(benchmark::kMillisecond);

// An absent key, a null and a value that is not a string all give nullopt: a missing "groupId" and
// "deletedAt":null end up the same. The text is copied because the view points into the parser's
// memory, which the next parse reuses.
std::optional<std::string> optional_text(simdjson::dom::object o, const char* key) {
  simdjson::dom::element v;
  if (o[key].get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
  std::string_view text;
  if (v.get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

// A missing key or a value of another type gives an empty string and no error.
std::string text_of(simdjson::dom::object o, const char* key) {
  std::string_view text;
  if (o[key].get(text) != simdjson::SUCCESS) return {};
  return std::string(text);
}

// Gives 0 when the key is missing or the value does not fit a signed 64-bit integer.
std::int64_t integer_of(simdjson::dom::object o, const char* key) {
  std::int64_t n = 0;
  if (o[key].get(n) != simdjson::SUCCESS) return 0;
  return n;
}

void BM_SimdjsonRecordRead(benchmark::State& state) {
  const std::string& body = answer();
  const simdjson::padded_string padded(body);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // Declared inside the loop, so allocating and freeing all the records is part of each timed
    // iteration.
    bench::Page page;
    simdjson::dom::object doc;
    simdjson::dom::array items;
    // The order matters: doc is usable only once the parse has succeeded, and || keeps the lookup
    // of "items" from running otherwise.
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS ||
        doc["items"].get(items) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the answer");
      break;
    }
    for (simdjson::dom::element element : items) {
      simdjson::dom::object item;
      simdjson::dom::object owner;
      simdjson::dom::array tags;
      if (element.get(item) != simdjson::SUCCESS || item["owner"].get(owner) != simdjson::SUCCESS ||
          item["tags"].get(tags) != simdjson::SUCCESS) {
        state.SkipWithError("unexpected record");
        break;
      }
      // The reference holds only until the next emplace_back, which may move the vector's storage;
      // it is not used beyond this pass.
      bench::Skill& s = page.items.emplace_back();
      s.skill_id = text_of(item, "skillId");
      s.owner.kind = text_of(owner, "kind");
      s.owner.account_id = optional_text(owner, "accountId");
      s.owner.group_id = optional_text(owner, "groupId");
      s.version = integer_of(item, "version");
      s.name = text_of(item, "name");
      s.description = text_of(item, "description");
      // Each tag is copied into the record, and an element that is not a string is passed over.
      for (simdjson::dom::element tag : tags) {
        std::string_view text;
        if (tag.get(text) == simdjson::SUCCESS) s.tags.emplace_back(text);
      }
      s.current_revision_id = text_of(item, "currentRevisionId");
      s.state = text_of(item, "state");
      s.updated_at = text_of(item, "updatedAt");
      s.removed_revisions = integer_of(item, "removedRevisions");
      s.deleted_at = optional_text(item, "deletedAt");
    }
    page.next_cursor = optional_text(doc, "nextCursor");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonRecordRead)->Unit(benchmark::kMillisecond);

// Parses the same body into the untyped json::Value. Beside BM_RecordRead it shows what binding to
// structs costs or saves.
void BM_ValueRead(benchmark::State& state) {
  const std::string& body = answer();
  for (auto _ : state) {
    auto v = json::value_from_json(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ValueRead)->Unit(benchmark::kMillisecond);

// The host's reply to `sync.once` at `skills` synced skills, in the shape the host writes it:
// names in ascending order, the account's and host's facts, then each skill twice (the account's
// record of it and this computer's).
std::string snapshot_reply(int skills) {
  std::mt19937_64 random(11);
  // One account id for the whole reply: it appears as the owner of every cloud record, in the
  // account facts and under "attached".
  const std::string account = hex_id(random);
  std::string cloud;
  std::string local;
  for (int i = 0; i < skills; ++i) {
    const std::string skill = hex_id(random);
    const std::string revision = hex_id(random);
    // Adding 1000 and dropping the first digit pads to three places: i = 7 gives "1007", then
    // "skill-007". Names are unique and ascending up to 1,000 skills; i = 1000 would give
    // "skill-000" again.
    const std::string name = "skill-" + std::to_string(1000 + i).substr(1);
    // The comma operator adds the separator to both lists at once, and the first skill gets none.
    if (i > 0) cloud += ',', local += ',';
    cloud +=
        R"({"currentRevisionId":")" + revision + R"(","deletedAt":null,"displayName":")" + name +
        R"(","metadata":{"description":"Turns \"git log\" into release notes.","displayName":")" +
        name +
        R"(","provenance":{"author":null,"copiedFromSkillId":null,"license":null,)"
        R"("sourceUrl":null,"upstreamRevision":null}},"owner":{"accountId":")" +
        account + R"(","kind":"account"},"restoreUntil":null,"skillId":")" + skill +
        R"(","state":"active","updatedAt":"2027-01-01T21:40:01Z","version":)" +
        std::to_string(1 + random() % 40) + "}";
    // Reuses the skill and revision ids of the cloud record, so the two entries join on skillId,
    // and the desired, installed and current revisions agree. The two version numbers are separate
    // draws from 1 to 40 and may differ.
    local += R"({"desiredRevisionId":")" + revision +
             R"(","enabled":true,"excluded":null,"failureCode":null,"failureDetail":null,)"
             R"("installedRevisionId":")" +
             revision + R"(","local":{"localId":")" + hex_id(random) + R"(","name":")" + name +
             R"(","root":"/home/ann/.agents/skills"},"receiving":false,"skillId":")" + skill +
             R"(","status":"installed","version":)" + std::to_string(1 + random() % 40) + "}";
  }
  // Wraps the two finished lists in the fixed facts. The last three braces close "sync", "result"
  // and the reply itself.
  return R"({"id":7,"result":{"account":{"account":{"accountId":")" + account +
         R"(","displayName":"Ann","status":"active"},"cleanupUnconfirmed":false,"deviceId":")" +
         hex_id(random) +
         R"(","scopes":["account:read","devices:read","devices:manage","skills:read",)"
         R"("skills:write","groups:read"],"signInRequired":false,"signedIn":true,)"
         R"("vault":"passphrase vault","vaultEmpty":null,"vaultError":null,)"
         R"("vaultInitialized":true,"vaultLocked":null},"deviceRecoveryRequired":false,)"
         R"("eventCursor":3049,"groupDetachRequiresRecovery":false,"host":{"admission":"open",)"
         R"("generation":null,"issuer":"https://kestrom.example","libraryHome":"/home/ann",)"
         R"("managedBy":"temporary","pid":3479,"profile":"default","runtimeId":"sha256:)" +
         std::string(64, 'a') +
         R"(","state":"/home/ann/.local/state/kestrom/default","temporary":true,)"
         R"("version":"0.2.36"},"libraryInUse":false,"libraryWatch":{"detail":null,"state":"off",)"
         R"("version":null},"offline":false,"pendingRevocation":null,"running":false,)"
         R"("scheduler":{"enabled":false,"intervalSeconds":60,"lastOutcome":"ok",)"
         R"("nextRunAt":1798839660,"paused":false,"persistent":false,"requested":0},)"
         R"("sync":{"attached":{"accountID":")" +
         account + R"(","deviceID":")" + hex_id(random) + R"("},"cloud":[)" + cloud +
         R"(],"failureCode":null,"lastCompletedAt":1798839601429,"moreWork":false,)"
         R"("nextAttemptAt":1798839661429,"paused":false,"pending":0,"receiving":3,"retained":0,)"
         R"("skills":[)" +
         local + R"(],"userPaused":false}}})";
}

const std::string& snapshot_text() {
  static const std::string text = snapshot_reply(1'000);
  return text;
}

// A request frame of a command and a small reply, the other documents every command sends and
// reads.
constexpr std::string_view kRequestFrame =
    R"({"id":3,"method":"library.agent.set","params":{"agent":"codex","enabled":false,)"
    R"("skill":"release-notes","root":"/home/ann/.agents/skills"}})";
constexpr std::string_view kSmallReply =
    R"({"id":3,"result":{"changed":true,"skill":{"agents":{"claude":true,"codex":false},)"
    R"("name":"release-notes","root":"/home/ann/.agents/skills","version":12}}})";

// For setup outside the timed loops: without a parsed value there is nothing to measure, so a
// refused text ends the process. Moving the result before value() takes the document out without
// copying it.
json::Value value_read_or_abort(std::string_view text) {
  auto v = json::value_from_json(text);
  if (!v) std::abort();
  return std::move(v).value();
}

void BM_SnapshotRead(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    auto v = json::value_from_json(text);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMicrosecond);

// The value is parsed once before the loop, so only the writing is timed. The rate uses the length
// of the source text, the same byte count as BM_SnapshotRead.
void BM_SnapshotWrite(benchmark::State& state) {
  const std::string& text = snapshot_text();
  const json::Value v = value_read_or_abort(text);
  for (auto _ : state) {
    std::string written = json::to_json(v);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMicrosecond);

// One iteration reads both documents, so the reported time is for the pair. No byte count or unit
// is set, so the result is a plain time in the library's default, nanoseconds.
void BM_SmallDocumentsRead(benchmark::State& state) {
  for (auto _ : state) {
    auto request = json::value_from_json(kRequestFrame);
    auto reply = json::value_from_json(kSmallReply);
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SmallDocumentsRead);

void BM_SmallDocumentsWrite(benchmark::State& state) {
  const json::Value request = value_read_or_abort(kRequestFrame);
  const json::Value reply = value_read_or_abort(kSmallReply);
  for (auto _ : state) {
    std::string a = json::to_json(request);
    std::string b = json::to_json(reply);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_SmallDocumentsWrite);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace. It runs the benchmarks that
// the BENCHMARK lines above registered during static initialization.
BENCHMARK_MAIN();
