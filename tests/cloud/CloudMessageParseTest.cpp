// A service message is parsed once on its way from the socket to the widget page and the host
// app, and every step after the signalling client shares that one parse.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CloudViewFixture.h"
#include "core/util/DHJsonUtil.h"

namespace cloudtest {
namespace {

using tavelin::DHJsonUtil;

// A host listener that takes the message with its document instead of the text alone.
class DocumentListener : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t, const DHEventObject&) override {}
  void onMessage(const std::string& message) override { texts.push_back(message); }
  void onServiceMessage(const tavelin::DHMessage& message) override {
    messages.push_back(message);
    parsesBeforeDocument = DHJsonUtil::parsesOnThisThread();
    documents.push_back(message.document());
    parsesAfterDocument = DHJsonUtil::parsesOnThisThread();
  }
  std::vector<std::string> texts;
  std::vector<tavelin::DHMessage> messages;
  std::vector<const Json*> documents;
  uint64_t parsesBeforeDocument = 0;
  uint64_t parsesAfterDocument = 0;
};

TEST_F(CloudViewTest, AMessageFromTheSocketIsParsedOnceForPageAndHost) {
  attach();
  openSocket();
  ASSERT_TRUE(page());
  page()->clearEvaluatedScripts();
  const std::string text =
      "{ \"action\" : \"TEXT_ANSWER\", \"requestId\":\"r1\",\n \"body\" : {\"t\":\"\xE2\x80\xA8\"} "
      "}";

  const uint64_t before = DHJsonUtil::parsesOnThisThread();
  sockets.last()->raiseText(text);
  loop->runUntilIdle();
  EXPECT_EQ(DHJsonUtil::parsesOnThisThread() - before, 1u);

  // The page's script is written from the parsed document: compact, line separators escaped.
  EXPECT_EQ(
      scripts(),
      (std::vector<std::string>{
          R"(handleMessageReceived({"action":"TEXT_ANSWER","body":{"t":"\u2028"},"requestId":"r1"}))"}));
  EXPECT_EQ(listener->calls(), (std::vector<std::string>{"onMessage(" + text + ")"}));
}

TEST_F(CloudViewTest, AListenerOfServiceMessagesGetsTheParsedDocument) {
  attach();
  openSocket();
  auto documents = std::make_shared<DocumentListener>();
  view->delegate = documents;
  const std::string text = R"({"action":"TEXT_ANSWER","body":"b"})";
  const uint64_t before = DHJsonUtil::parsesOnThisThread();
  sockets.last()->raiseText(text);
  sockets.last()->raiseText("plain text");
  loop->runUntilIdle();

  ASSERT_EQ(documents->messages.size(), 2u);
  EXPECT_EQ(documents->messages[0].text(), text);
  ASSERT_NE(documents->documents[0], nullptr);
  EXPECT_EQ(documents->documents[0]->at("body"), "b");
  EXPECT_EQ(documents->documents[1], nullptr);
  EXPECT_EQ(documents->messages[1].text(), "plain text");
  // Asking for the document costs the listener no parse of its own.
  EXPECT_EQ(documents->parsesAfterDocument, documents->parsesBeforeDocument);
  EXPECT_EQ(DHJsonUtil::parsesOnThisThread() - before, 2u);
  // Overriding onServiceMessage replaces onMessage.
  EXPECT_TRUE(documents->texts.empty());
}

TEST_F(CloudViewTest, AFaceRecognitionCommandCostsTheEnvelopeAndItsBodyOneParseEach) {
  attach();
  openSocket();
  testsupport::LogCapture logs;
  const std::string text =
      R"({"action":"DOWN_CLIENT","body":"{\"command\":{\"type\":\"faceRecognition\"}}"})";
  const uint64_t before = DHJsonUtil::parsesOnThisThread();
  sockets.last()->raiseText(text);
  loop->runUntilIdle();
  // usingVideo is off: a started recognition writes its no-camera line.
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-CLOUD-FACE_RECOGNITION识别：未开启摄像头无法进行校验"));
  EXPECT_EQ(DHJsonUtil::parsesOnThisThread() - before, 2u);
}

}  // namespace
}  // namespace cloudtest
