// Replies sent in parts and their reassembly, and the request and reply envelopes.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "host_test_support.hpp"
#include "kestrom/host/envelopes.hpp"

namespace kestrom::host {
namespace {
using namespace testing;
namespace json = contracts::json;

// Frames are kept as raw JSON text with the final reply last, so tests can compare exact bytes and
// sizes.
struct Sent {
  std::vector<std::string> frames;
  Result<void, StreamError> outcome;
};

// Sends one reply with parts and collects every frame that reaches the client.
Sent reply_parts_run(json::Value reply, std::string_view method) {
  auto pipes = pipe_pair();
  Sent sent;
  // The sender needs its own thread: a reply of several hundred kilobytes may not fit what the
  // pair buffers, and a write with nobody reading would then block. Its captured references stay
  // valid because the join comes before the return.
  std::thread host([&] {
    sent.outcome = reply_parts_send(pipes.host, std::move(reply), reply_part_lists(method));
    // Ending the stream turns the reader's next read into "<closed>"; without it the loop below
    // would wait for a frame that never comes.
    pipes.host.stream().shutdown_both();
  });
  for (;;) {
    std::string frame = raw_frame_read(pipes.client);
    if (frame == "<closed>") break;
    sent.frames.push_back(std::move(frame));
  }
  // The outcome is written on the host thread, so it may be read only after this join.
  host.join();
  return sent;
}

// The index in front makes each item distinct, so a lost, repeated or swapped item shows when
// lists are compared. For example, items_of(2, 10) gives "0xxxxxxxxxx" and "1xxxxxxxxxx".
json::Value items_of(std::size_t count, std::size_t width) {
  json::Value::Array items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(json::Value::string(std::to_string(i) + std::string(width, 'x')));
  }
  return json::Value::array(std::move(items));
}

// An empty list produces no part, yet the final reply still says "parts":0 and keeps the empty
// arrays in place.
TEST(ReplyParts, EmptyListsSendNoPartAndAFinalReplyWithZeroParts) {
  const auto reply =
      json_of(R"({"id":3,"result":{"sync":{"cloud":[],"pending":[],"retained":[],"skills":[]}}})");
  const auto sent = reply_parts_run(reply, "status.snapshot");
  ASSERT_TRUE(sent.outcome.has_value());
  ASSERT_EQ(sent.frames.size(), 1u);
  EXPECT_EQ(
      sent.frames[0],
      R"({"id":3,"parts":0,"result":{"sync":{"cloud":[],"pending":[],"retained":[],"skills":[]}}})");
}

// 3000 items take 3000 times 203 bytes with quotes and commas, plus 10,890 digits: about 619,900
// bytes. At 262,144 bytes a frame that needs at least three parts; the short texts and the final
// reply come on top.
TEST(ReplyParts, LongListsAreCutIntoBoundedPartsThatTheClientRejoins) {
  json::Value result = json::Value::object();
  result.set("skills", items_of(3000, 200));
  result.set("texts", items_of(2, 10));
  json::Value reply = rpc_reply(json::Value::integer(9), result);
  const auto sent = reply_parts_run(reply, "library.list");
  ASSERT_TRUE(sent.outcome.has_value());
  ASSERT_GT(sent.frames.size(), 3u);
  std::vector<json::Value> parts;
  // The last frame is the final reply, not a part. Adding to i rather than subtracting from size()
  // avoids the unsigned wrap on an empty vector.
  for (std::size_t i = 0; i + 1 < sent.frames.size(); ++i) {
    EXPECT_LE(sent.frames[i].size(), 262'144u);
    parts.push_back(*json_of(sent.frames[i]).find("part"));
  }
  // A search with rfind at position 0 can match only at the start, so 0 means "begins with this".
  // The texts part leaves first although skills was set first: parts do not follow the order of
  // the members.
  EXPECT_EQ(sent.frames[0].rfind(R"({"id":9,"part":{"list":"texts","items":[)", 0), 0u);
  EXPECT_EQ(sent.frames[1].rfind(R"({"id":9,"part":{"list":"skills","items":[)", 0), 0u);
  const auto final_reply = json_of(sent.frames.back());
  EXPECT_EQ(json_text(*final_reply.find("parts")), std::to_string(parts.size()));
  EXPECT_EQ(json_text(*final_reply.find("result")), R"({"skills":[],"texts":[]})");
  auto rejoined = reply_parts_collect(parts, final_reply);
  ASSERT_TRUE(rejoined.has_value()) << rejoined.error().message;
  EXPECT_EQ(*rejoined, result);
}

// An item is never split across parts here. "small" closes its part early because the 300,002-byte
// item after it would pass the 262,144-byte bound; that item then travels alone, above the bound
// but below the 1,048,576-byte limit.
TEST(ReplyParts, LargeItemsGetTheirOwnPartOrRefuseTheWholeReply) {
  json::Value result = json::Value::object();
  result.set("skills", json::Value::array({json::Value::string("small"),
                                           json::Value::string(std::string(300'000, 'y'))}));
  const auto sent = reply_parts_run(rpc_reply(json::Value::string("req"), result), "library.list");
  ASSERT_EQ(sent.frames.size(), 3u);
  EXPECT_EQ(sent.frames[0], R"({"id":"req","part":{"list":"skills","items":["small"]}})");
  EXPECT_GT(sent.frames[1].size(), 300'000u);
  EXPECT_EQ(sent.frames[2].rfind(R"({"id":"req","parts":2,)", 0), 0u);

  // 1,048,576 letters and two quotes make 1,048,578 bytes. That is the number the refusal reports,
  // so it measures the item's own text without the envelope around it.
  json::Value huge = json::Value::object();
  huge.set("texts", json::Value::array({json::Value::string(std::string(1'048'576, 'z'))}));
  const auto refused = reply_parts_run(rpc_reply(json::Value::integer(1), huge), "library.list");
  ASSERT_EQ(refused.frames.size(), 1u);
  // The x delimiter is needed because the expected text itself contains )" after the limit, which
  // would end a plain raw string.
  EXPECT_EQ(refused.frames[0],
            R"({"error":{"code":"response_too_large","data":{"bytes":1048578,"limit":1048576},)"
            R"x("message":"the reply is too large to send at once (1048578 bytes; the limit is )x"
            R"x(1048576)","retryable":false,"source":"host"},"id":1})x");
}

// Parts go out one by one only when no item and not the final reply can be too large; whatever
// the order, a reply that is too large sends nothing but the refusal, and one that only looks
// large (texts whose escapes could triple them) is still sent whole.
TEST(ReplyParts, TooLargeLateInTheReplyStillSendsOnlyTheRefusal) {
  // The 3000 texts fill more than one part, so a host that sent parts while still building the
  // rest would have some on the wire when the large value turns up.
  const auto frames_of = [](json::Value late, std::string_view at) {
    json::Value result = json::Value::object();
    result.set("texts", items_of(3000, 200));
    result.set(std::string(at), std::move(late));
    return reply_parts_run(rpc_reply(json::Value::integer(5), result), "library.list");
  };
  const auto late_item =
      frames_of(json::Value::array({json::Value::string(std::string(1'048'576, 'z'))}), "skills");
  ASSERT_EQ(late_item.frames.size(), 1u);
  EXPECT_EQ(json_text(*json_of(late_item.frames[0]).find("error")->find("code")),
            R"("response_too_large")");
  // A string is not a list to cut, so it stays whole in the final reply and makes that frame too
  // large by itself.
  const auto large_final = frames_of(json::Value::string(std::string(1'048'576, 'f')), "note");
  ASSERT_EQ(large_final.frames.size(), 1u);
  EXPECT_EQ(json_text(*json_of(large_final.frames[0]).find("error")->find("code")),
            R"("response_too_large")");
  // In the first list itself, after its first part is full and before its second is.
  json::Value texts = items_of(3000, 200);
  // Items 0 to 1499 take 1500 times 203 bytes plus 4,890 digits, 309,390 in all: one part of
  // 262,144 is full and the next holds some 47,000 bytes when the large item comes.
  texts.as_array().insert(texts.as_array().begin() + 1500,
                          json::Value::string(std::string(1'048'576, 'z')));
  const auto late_in_first = frames_of(std::move(texts), "texts");
  ASSERT_EQ(late_in_first.frames.size(), 1u);
  EXPECT_EQ(json_text(*json_of(late_in_first.frames[0]).find("error")->find("data")),
            R"({"bytes":1048578,"limit":1048576})");

  json::Value result = json::Value::object();
  result.set("texts", items_of(3000, 200));
  // With its quotes this item has 200,002 bytes and fits one part, so nothing in this reply is
  // really too large.
  result.set("skills", json::Value::array({json::Value::string(std::string(200'000, 'y'))}));
  const auto sent = reply_parts_run(rpc_reply(json::Value::integer(6), result), "library.list");
  ASSERT_TRUE(sent.outcome.has_value());
  std::vector<json::Value> parts;
  for (std::size_t i = 0; i + 1 < sent.frames.size(); ++i) {
    EXPECT_LE(sent.frames[i].size(), kFrameLimit);
    parts.push_back(*json_of(sent.frames[i]).find("part"));
  }
  auto rejoined = reply_parts_collect(parts, json_of(sent.frames.back()));
  ASSERT_TRUE(rejoined.has_value()) << rejoined.error().message;
  EXPECT_EQ(*rejoined, result);
}

TEST(ReplyParts, MissingListsAndErrorRepliesGoOutUnchanged) {
  // Only an array is cut: skills gives one part, while the null under texts stays as it is and
  // adds nothing to the count.
  const auto sent =
      reply_parts_run(json_of(R"({"id":1,"result":{"skills":[1],"texts":null}})"), "library.list");
  ASSERT_EQ(sent.frames.size(), 2u);
  EXPECT_EQ(sent.frames[1], R"({"id":1,"parts":1,"result":{"skills":[],"texts":null}})");
  // An error reply has no result to cut, so it gets no "parts" member either, and its null id is
  // kept.
  const auto error =
      reply_parts_run(rpc_error_reply(json::Value(), host_error("busy", "b")), "library.list");
  ASSERT_EQ(error.frames.size(), 1u);
  EXPECT_EQ(
      error.frames[0],
      R"({"error":{"code":"busy","message":"b","retryable":false,"source":"host"},"id":null})");
}

TEST(ReplyParts, PlainReplyOverTheLimitIsRefused) {
  auto pipes = pipe_pair();
  const json::Value reply =
      rpc_reply(json::Value::integer(2), json::Value::string(std::string(1'048'576, 'q')));
  // Sending a refusal counts as success; the client learns of it from the reply, under its own id.
  // The refusal is one short frame, so sending and then reading on a single thread does not block.
  ASSERT_TRUE(reply_send(pipes.host, reply).has_value());
  const auto answer = json_of(raw_frame_read(pipes.client));
  EXPECT_EQ(answer.find("error")->find("code")->as_string(), "response_too_large");
  EXPECT_EQ(json_text(*answer.find("id")), "2");
}

TEST(ReplyParts, ClientReassemblyRefusals) {
  const auto part = json_of(R"({"list":"sync.pending","items":[1]})");
  struct Case {
    std::vector<json::Value> parts;
    std::string final_reply;
    std::string error;
  };
  // One part is given each time. Counts of 2 and -1 and no count at all read as missing parts,
  // since none matches the one received. A null at sync.pending is no list to add to, and items
  // must be an array.
  const Case cases[] = {
      {{part},
       R"({"id":1,"parts":2,"result":{"sync":{"pending":[]}}})",
       "the host's reply is missing parts"},
      {{part}, R"({"id":1,"result":{"sync":{"pending":[]}}})", "the host's reply is missing parts"},
      {{part},
       R"({"id":1,"parts":-1,"result":{"sync":{"pending":[]}}})",
       "the host's reply is missing parts"},
      {{part},
       R"({"id":1,"parts":1,"result":{"sync":{"pending":null}}})",
       "the host sent a part for an unknown list"},
      {{json_of(R"({"list":"sync.pending","items":{}})")},
       R"({"id":1,"parts":1,"result":{"sync":{"pending":[]}}})",
       "the host sent a malformed part"},
  };
  for (const auto& c : cases) {
    auto outcome = reply_parts_collect(c.parts, json_of(c.final_reply));
    ASSERT_FALSE(outcome.has_value()) << c.final_reply;
    EXPECT_EQ(outcome.error().message, c.error);
    EXPECT_EQ(outcome.error().code, "protocol_violation");
  }
  // With no parts received, a reply without a count is complete and its result comes back as it
  // stands.
  auto plain = reply_parts_collect({}, json_of(R"({"id":1,"result":{"a":1}})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(json_text(*plain), R"({"a":1})");
}

TEST(ReplyParts, PartsOfOneListJoinInOrderAroundPartsOfAnother) {
  std::vector<json::Value> parts = {
      json_of(R"({"list":"sync.pending","items":[1,2]})"),
      json_of(R"({"list":"sync.skills","items":["a"]})"),
      json_of(R"({"list":"sync.pending","items":[3]})"),
      json_of(R"({"list":"sync.skills","items":["b","c"]})"),
  };
  // Items go behind those the final reply already has: pending starts as [0], takes [1,2] and then
  // [3], and ends as [0,1,2,3], undisturbed by the skills parts between.
  auto joined = reply_parts_collect(
      parts, json_of(R"({"id":1,"parts":4,"result":{"sync":{"pending":[0],"skills":[]}}})"));
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(json_text(*joined), R"({"sync":{"pending":[0,1,2,3],"skills":["a","b","c"]}})");
}

TEST(Envelopes, RequestsReadTheirIdMethodAndParams) {
  // A missing id and a method that is not a string still give a request, with a null id and an
  // empty method name.
  const auto request = rpc_request_from_value(json_of(R"({"method":7,"params":{"a":1}})"));
  EXPECT_TRUE(request.id.is_null());
  EXPECT_EQ(request.method, "");
  EXPECT_EQ(json_text(rpc_reply(json_of(R"({"k":[1]})"), json::Value::boolean(true))),
            R"({"id":{"k":[1]},"result":true})");
}

// Reads frames as the client does, holding the parts to `held_lists`, up to the final reply.
struct ReadHolding {
  std::vector<json::Value> parts;
  // Parts of the held lists, their items still JSON text; the vector above takes the parts that
  // were parsed.
  std::vector<HeldPart> held;
  json::Value final_reply;
};
Result<ReadHolding, StreamError> frames_read_holding(PipeConnection& connection, std::uint64_t id,
                                                     std::span<const std::string_view> lists) {
  ReadHolding read;
  for (;;) {
    // A stream error leaves the function here, so a stream that ends before the final reply never
    // passes for a complete one.
    KESTROM_TRY_ASSIGN(FrameOrHeldPart frame, frame_read_holding_parts(connection, id, lists));
    if (auto* held = std::get_if<HeldPart>(&frame)) {
      read.held.push_back(std::move(*held));
      continue;
    }
    json::Value& value = std::get<json::Value>(frame);
    // The first value without a "part" member is taken as the final reply, whether it carries a
    // result or an error.
    if (json::Value* part = value.find("part")) {
      read.parts.push_back(std::move(*part));
      continue;
    }
    read.final_reply = std::move(value);
    return read;
  }
}

// Sends `frames` as they are and reads them as the client does.
Result<ReadHolding, StreamError> frames_sent_and_read_holding(
    const std::vector<std::string>& frames, std::span<const std::string_view> lists) {
  auto pipes = pipe_pair();
  std::thread host([&] {
    for (const auto& frame : frames) (void)frame_write_bytes(pipes.host, frame);
    pipes.host.stream().shutdown_both();
  });
  // The id is fixed, so frames given to this helper must carry "id":9 for their parts to be held.
  auto read = frames_read_holding(pipes.client, 9, lists);
  host.join();
  return read;
}

TEST(ReplyParts, HeldPartsReadLaterGiveTheSameReply) {
  json::Value result = json::Value::object();
  result.set("skills", items_of(3000, 200));
  result.set("texts", items_of(2, 10));
  auto pipes = pipe_pair();
  std::thread host([&] {
    (void)reply_parts_send(pipes.host, rpc_reply(json::Value::integer(9), result),
                           reply_part_lists("library.list"));
  });
  // Holding only skills sends one reply down both paths: the single texts part is parsed at once,
  // the skills parts are kept as text.
  const std::array<std::string_view, 1> held_lists = {"skills"};
  auto read = frames_read_holding(pipes.client, 9, held_lists);
  host.join();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->parts.size(), 1u);
  EXPECT_GT(read->held.size(), 1u);
  auto collected = reply_parts_collect_holding(std::move(read->parts), std::move(read->held),
                                               std::move(read->final_reply));
  ASSERT_TRUE(collected.has_value()) << collected.error().message;
  EXPECT_EQ(json_text(collected->result), R"({"skills":[],"texts":["0xxxxxxxxxx","1xxxxxxxxxx"]})");
  // Collecting leaves skills empty; the held items enter the result only with this call, which
  // changes it in place.
  ASSERT_TRUE(held_parts_read_into(collected->result, std::move(collected->held)));
  EXPECT_EQ(collected->result, result);
}

// Only a part written as the host writes parts, to this reply and a list asked for, whose items
// read cleanly, is held; any other frame reads as it always did, refusals with their texts.
TEST(ReplyParts, OnlyCleanPartsInTheHostsFormAreHeld) {
  struct Case {
    std::string frame;
    std::string_view outcome;
  };
  // Columns count from the frame's first character: 44 is the ] after the comma, 46 the extra
  // brace. A space after "items": is valid JSON but not the host's form, so that part is read as
  // an ordinary frame.
  const Case cases[] = {
      {R"({"id":9,"part":{"list":"skills","items":[1,{"a":[2]}]}})", "held skills [1,{\"a\":[2]}]"},
      {R"({"id":9,"part":{"list":"skills","items": [1]}})", "frame"},
      {R"({"id":8,"part":{"list":"skills","items":[1]}})", "frame"},
      {R"({"id":9,"part":{"list":"texts","items":[1]}})", "frame"},
      {R"({"id":9,"part":{"list":"skills","items":{"a":1}}})", "frame"},
      {R"({"id":9,"part":{"list":"skills","items":[1],"more":2}})", "frame"},
      {R"({"id":9,"part":{"list":"skills","items":[1,]}})",
       "refused trailing comma at line 1 column 44"},
      {R"({"id":9,"part":{"list":"skills","items":[1]}}})",
       "refused trailing characters at line 1 column 46"},
  };
  const std::array<std::string_view, 1> held_lists = {"skills"};
  for (const Case& c : cases) {
    auto pipes = pipe_pair();
    std::thread host([&] { (void)frame_write_bytes(pipes.host, c.frame); });
    auto read = frame_read_holding_parts(pipes.client, 9, held_lists);
    host.join();
    std::string outcome;
    if (!read) {
      outcome = "refused " + read.error().message;
    } else if (auto* held = std::get_if<HeldPart>(&*read)) {
      outcome = "held " + held->list + " " + held->items;
    } else {
      outcome = "frame";
    }
    EXPECT_EQ(outcome, c.outcome) << c.frame;
  }
}

TEST(ReplyParts, HeldPartsCountAmongThePartsAndNameListsOfTheReply) {
  const std::array<std::string_view, 1> held_lists = {"skills"};
  const auto collected_of = [&](std::vector<std::string> frames) {
    auto read = frames_sent_and_read_holding(frames, held_lists);
    // A fatal ASSERT returns without a value, which a lambda that has to return one does not
    // allow.
    EXPECT_TRUE(read.has_value());
    return reply_parts_collect_holding(std::move(read->parts), std::move(read->held),
                                       std::move(read->final_reply));
  };
  const std::string part = R"({"id":9,"part":{"list":"skills","items":[1]}})";
  auto missing = collected_of({part, R"({"id":9,"parts":2,"result":{"skills":[]}})"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "the host's reply is missing parts");
  auto unknown = collected_of({part, R"({"id":9,"parts":1,"result":{"texts":[]}})"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "the host sent a part for an unknown list");
  // Two identical parts are both joined, not merged as duplicates: [0] gains 1 and then 1 again.
  auto whole = collected_of({part, part, R"({"id":9,"parts":2,"result":{"skills":[0]}})"});
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(held_parts_read_into(whole->result, std::move(whole->held)));
  EXPECT_EQ(json_text(whole->result), R"({"skills":[0,1,1]})");
}

}  // namespace
}  // namespace kestrom::host
