/*
 * Checks a message that holds either text or bytes and offers its text as a parsed JSON document.
 * Copies and concurrent callers must share one text and one parse, which the tests show by
 * comparing addresses and by reading a per-thread count of parses before and after.
 */
#include "core/util/DHMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/util/DHJsonUtil.h"

using tavelin::DHBytes;
using tavelin::DHJsonUtil;
using tavelin::DHMessage;

TEST(MessageTest, CopiesShareOneTextAndOneParse) {
  const DHMessage message(std::string(R"({"action":"DOWN_CLIENT","body":"{}"})"));
  const DHMessage copy = message;  // NOLINT: the copy is the point
  EXPECT_EQ(&copy.text(), &message.text());

  // The counter carries over from whatever this thread parsed earlier, so just the difference
  // means something.
  const uint64_t before = DHJsonUtil::parsesOnThisThread();
  const auto* document = message.document();
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(copy.document(), document);
  EXPECT_EQ(message.document(), document);
  EXPECT_EQ(DHJsonUtil::parsesOnThisThread(), before + 1);
  EXPECT_EQ(document->at("action"), "DOWN_CLIENT");
}

TEST(MessageTest, OnlyJsonTextOfAnObjectOrArrayHasADocument) {
  struct Case {
    const char* name;
    DHMessage message;
    bool hasDocument;
  };
  // 42 is valid JSON, but the parser accepts just objects and arrays. Bytes have no document even
  // when they spell "{}".
  const Case cases[] = {
      {"object", DHMessage(std::string(R"({"a":1})")), true},
      {"array", DHMessage(std::string("[1,2]")), true},
      {"scalar", DHMessage(std::string("42")), false},
      {"not JSON", DHMessage(std::string("{oops")), false},
      {"empty", DHMessage(std::string()), false},
      {"binary that reads as JSON", DHMessage(DHBytes{'{', '}'}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.document() != nullptr, c.hasDocument);
  }
}

TEST(MessageTest, KindAndContentAsGiven) {
  const DHMessage text(std::string("hi"));
  const DHMessage bytes(DHBytes{'h', 'i'});
  EXPECT_TRUE(text.isText());
  EXPECT_FALSE(bytes.isText());
  EXPECT_EQ(text.text(), "hi");
  EXPECT_TRUE(text.bytes().empty());
  EXPECT_EQ(bytes.bytes(), (DHBytes{'h', 'i'}));
  EXPECT_TRUE(bytes.text().empty());
  EXPECT_EQ(text.description(), "hi");
  EXPECT_EQ(bytes.description(), "<2 bytes>");
  EXPECT_EQ(text, DHMessage(std::string("hi")));
  // The kind is part of equality: both hold the characters h and i, but one is text and the other
  // bytes.
  EXPECT_FALSE(text == bytes);
}

TEST(MessageTest, ThreadsAskingAtOnceGetTheOneDocument) {
  // A message is parsed once, so each round needs a new one to give the two threads another chance
  // to meet in the first parse.
  for (int round = 0; round < 20; ++round) {
    const DHMessage message(std::string(R"({"round":)") + std::to_string(round) + "}");
    const nlohmann::json* seen[2] = {nullptr, nullptr};
    uint64_t parses[2] = {0, 0};
    // Each thread writes to its own slot and the slots are read after both joins, so they need no
    // lock. The counter must be read inside the thread because it counts the calling thread's
    // parses.
    auto ask = [&](int i) {
      const uint64_t before = DHJsonUtil::parsesOnThisThread();
      seen[i] = message.document();
      parses[i] = DHJsonUtil::parsesOnThisThread() - before;
    };
    std::thread a(ask, 0), b(ask, 1);
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    // Whichever thread came first did the parse and the other got its result: the counts are 1 and
    // 0 or 0 and 1.
    EXPECT_EQ(parses[0] + parses[1], 1u);
    EXPECT_EQ(seen[0]->at("round"), round);
  }
}
