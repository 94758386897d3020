// Replies sent in parts and their reassembly, and the request and reply envelopes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host_test_support.hpp"
#include "kestrom/host/envelopes.hpp"

namespace kestrom::host {
namespace {
using namespace testing;
namespace json = contracts::json;

struct Sent {
  std::vector<std::string> frames;
  Result<void, StreamError> outcome;
};

// Sends one reply with parts and collects every frame that reaches the client.
Sent reply_parts_run(json::Value reply, std::string_view method) {
  auto pipes = pipe_pair();
  Sent sent;
  std::thread host([&] {
    sent.outcome = reply_parts_send(pipes.host, std::move(reply), reply_part_lists(method));
    pipes.host.stream().shutdown_both();
  });
  for (;;) {
    std::string frame = raw_frame_read(pipes.client);
    if (frame == "<closed>") break;
    sent.frames.push_back(std::move(frame));
  }
  host.join();
  return sent;
}

json::Value items_of(std::size_t count, std::size_t width) {
  json::Value::Array items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(json::Value::string(std::to_string(i) + std::string(width, 'x')));
  }
  return json::Value::array(std::move(items));
}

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

TEST(ReplyParts, LongListsAreCutIntoBoundedPartsThatTheClientRejoins) {
  json::Value result = json::Value::object();
  result.set("skills", items_of(3000, 200));
  result.set("texts", items_of(2, 10));
  json::Value reply = rpc_reply(json::Value::integer(9), result);
  const auto sent = reply_parts_run(reply, "library.list");
  ASSERT_TRUE(sent.outcome.has_value());
  ASSERT_GT(sent.frames.size(), 3u);
  std::vector<json::Value> parts;
  for (std::size_t i = 0; i + 1 < sent.frames.size(); ++i) {
    EXPECT_LE(sent.frames[i].size(), 262'144u);
    parts.push_back(*json_of(sent.frames[i]).find("part"));
  }
  EXPECT_EQ(sent.frames[0].rfind(R"({"id":9,"part":{"list":"texts","items":[)", 0), 0u);
  EXPECT_EQ(sent.frames[1].rfind(R"({"id":9,"part":{"list":"skills","items":[)", 0), 0u);
  const auto final_reply = json_of(sent.frames.back());
  EXPECT_EQ(json_text(*final_reply.find("parts")), std::to_string(parts.size()));
  EXPECT_EQ(json_text(*final_reply.find("result")), R"({"skills":[],"texts":[]})");
  auto rejoined = reply_parts_collect(parts, final_reply);
  ASSERT_TRUE(rejoined.has_value()) << rejoined.error().message;
  EXPECT_EQ(*rejoined, result);
}

TEST(ReplyParts, LargeItemsGetTheirOwnPartOrRefuseTheWholeReply) {
  json::Value result = json::Value::object();
  result.set("skills", json::Value::array({json::Value::string("small"),
                                           json::Value::string(std::string(300'000, 'y'))}));
  const auto sent = reply_parts_run(rpc_reply(json::Value::string("req"), result), "library.list");
  ASSERT_EQ(sent.frames.size(), 3u);
  EXPECT_EQ(sent.frames[0], R"({"id":"req","part":{"list":"skills","items":["small"]}})");
  EXPECT_GT(sent.frames[1].size(), 300'000u);
  EXPECT_EQ(sent.frames[2].rfind(R"({"id":"req","parts":2,)", 0), 0u);

  json::Value huge = json::Value::object();
  huge.set("texts", json::Value::array({json::Value::string(std::string(1'048'576, 'z'))}));
  const auto refused = reply_parts_run(rpc_reply(json::Value::integer(1), huge), "library.list");
  ASSERT_EQ(refused.frames.size(), 1u);
  EXPECT_EQ(refused.frames[0],
            R"({"error":{"code":"response_too_large","data":{"bytes":1048578,"limit":1048576},)"
            R"x("message":"the reply is too large to send at once (1048578 bytes; the limit is )x"
            R"x(1048576)","retryable":false,"source":"host"},"id":1})x");
}

// Parts go out one by one only when no item and not the final reply can be too large; whatever
// the order, a reply that is too large sends nothing but the refusal, and one that only looks
// large (texts whose escapes could triple them) is still sent whole.
TEST(ReplyParts, TooLargeLateInTheReplyStillSendsOnlyTheRefusal) {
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
  const auto large_final = frames_of(json::Value::string(std::string(1'048'576, 'f')), "note");
  ASSERT_EQ(large_final.frames.size(), 1u);
  EXPECT_EQ(json_text(*json_of(large_final.frames[0]).find("error")->find("code")),
            R"("response_too_large")");
  // In the first list itself, after its first part is full and before its second is.
  json::Value texts = items_of(3000, 200);
  texts.as_array().insert(texts.as_array().begin() + 1500,
                          json::Value::string(std::string(1'048'576, 'z')));
  const auto late_in_first = frames_of(std::move(texts), "texts");
  ASSERT_EQ(late_in_first.frames.size(), 1u);
  EXPECT_EQ(json_text(*json_of(late_in_first.frames[0]).find("error")->find("data")),
            R"({"bytes":1048578,"limit":1048576})");

  json::Value result = json::Value::object();
  result.set("texts", items_of(3000, 200));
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
  const auto sent =
      reply_parts_run(json_of(R"({"id":1,"result":{"skills":[1],"texts":null}})"), "library.list");
  ASSERT_EQ(sent.frames.size(), 2u);
  EXPECT_EQ(sent.frames[1], R"({"id":1,"parts":1,"result":{"skills":[],"texts":null}})");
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
  auto joined = reply_parts_collect(
      parts, json_of(R"({"id":1,"parts":4,"result":{"sync":{"pending":[0],"skills":[]}}})"));
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(json_text(*joined), R"({"sync":{"pending":[0,1,2,3],"skills":["a","b","c"]}})");
}

TEST(Envelopes, RequestsReadTheirIdMethodAndParams) {
  const auto request = rpc_request_from_value(json_of(R"({"method":7,"params":{"a":1}})"));
  EXPECT_TRUE(request.id.is_null());
  EXPECT_EQ(request.method, "");
  EXPECT_EQ(json_text(rpc_reply(json_of(R"({"k":[1]})"), json::Value::boolean(true))),
            R"({"id":{"k":[1]},"result":true})");
}

}  // namespace
}  // namespace kestrom::host
