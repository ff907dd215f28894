// The CONNECT message built from the settings: what its body carries, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "cloud/OmbrelSettings.h"
#include "cloud/OmbrelView.h"
#include "core/session/DigitalHumanView.h"
#include "core/util/DHJsonUtil.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/RunLoop.h"
#include "testsupport/LogCapture.h"

namespace {

using ombrel::OmbrelSettings;
using ombrel::OmbrelView;
using tavelin::Json;

// The message's outer object and its body, parsed a second time.
struct Parsed {
  // Holds the action and the body, the body still as a string.
  Json outer;
  // Parsed from that string, because the service receives the body as JSON text inside JSON.
  Json body;
};

// Needs no window, socket or session: the message is built from the settings alone, so a view that
// was never attached is enough.
Parsed parse(const std::shared_ptr<OmbrelSettings>& settings) {
  auto view = OmbrelView::initWithFrame({0, 0, 400, 800}, settings, nullptr);
  Parsed p;
  p.outer = Json::parse(view->private_getConnectMessage());
  // A fatal assertion cannot be used in a function that returns a value, so a wrong type is
  // recorded here and the function goes on.
  EXPECT_TRUE(p.outer["body"].is_string());
  p.body = Json::parse(p.outer["body"].get<std::string>());
  return p;
}

TEST(ConnectMessage, DefaultsCarrySevenParametersAndNoCredentials) {
  auto settings = OmbrelSettings::create();
  auto view = OmbrelView::initWithFrame({0, 0, 400, 800}, settings, nullptr);
  const std::string text = view->private_getConnectMessage();
  const Json outer = Json::parse(text);
  // Together with the whole-body comparison below, this makes any additional key a failure,
  // including an empty credential.
  EXPECT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer["action"], "CONNECT");
  ASSERT_TRUE(outer["body"].is_string());
  const Json body = Json::parse(outer["body"].get<std::string>());
  EXPECT_EQ(body, (Json{{"parameters",
                         {{"resolutionWidth", 720},
                          {"resolutionHeight", 1280},
                          {"pullAudioFromRtc", false},
                          {"pickAudioMode", "free"},
                          {"ttsSpeed", 5},
                          {"usingVideo", false},
                          {"enqueue", false}}}}));
  // Compact text (keys in the JSON library's order, which is not significant).
  EXPECT_EQ(outer["body"].get<std::string>(),
            R"({"parameters":{"enqueue":false,"pickAudioMode":"free","pullAudioFromRtc":false,)"
            R"("resolutionHeight":1280,"resolutionWidth":720,"ttsSpeed":5,"usingVideo":false}})");
}

TEST(ConnectMessage, ResolutionRoundsPositiveOddValuesUp) {
  struct Case {
    int32_t in;
    int64_t out;
  };
  // Only odd values above zero change: 721 becomes 722 and 1 becomes 2. 720 and 0 are even and
  // stay, and -3 is odd but passes through because it is not positive.
  for (const Case c : {Case{721, 722}, Case{720, 720}, Case{0, 0}, Case{-3, -3}, Case{1, 2}}) {
    auto settings = OmbrelSettings::create();
    settings->resolutionWidth = c.in;
    settings->resolutionHeight = c.in;
    const Json params = parse(settings).body["parameters"];
    EXPECT_EQ(params["resolutionWidth"], c.out) << c.in;
    EXPECT_EQ(params["resolutionHeight"], c.out) << c.in;
  }
}

TEST(ConnectMessage, OptionsAndCredentials) {
  auto settings = OmbrelSettings::create();
  settings->pressPickAudioEnabled = true;
  settings->ttsSpeed = 7;
  settings->videoBitRate = 4000;
  // An empty text counts as not set, so the key is left out instead of being sent empty; projectId
  // below follows the same rule.
  settings->extraInfo = "";
  settings->roomName = "room-1";
  settings->background = "bg";
  settings->characterParams = "{\"a\":1}";
  settings->pullAudioFromRtc = true;
  settings->usingVideo = true;
  settings->enqueue = true;
  settings->appId = "app";
  settings->appKey = "key";
  settings->token = "tok";
  settings->projectId = "";
  const Parsed p = parse(settings);
  const Json& params = p.body["parameters"];
  EXPECT_EQ(params["pickAudioMode"], "pressButton");
  EXPECT_TRUE(params["ttsSpeed"].is_number());
  EXPECT_EQ(params["ttsSpeed"], 7);
  // The bit rate was set to 4000 above and still must not appear: it belongs to the settings but
  // not to the connect message.
  EXPECT_FALSE(params.contains("videoBitRate"));
  EXPECT_FALSE(params.contains("x264BitRate"));
  EXPECT_FALSE(params.contains("extraInfo"));
  EXPECT_EQ(params["roomName"], "room-1");
  EXPECT_EQ(params["background"], "bg");
  // Although it contains JSON, this value stays a text and is not unfolded into an object.
  EXPECT_EQ(params["characterParams"], "{\"a\":1}");
  EXPECT_EQ(params["pullAudioFromRtc"], true);
  EXPECT_EQ(params["usingVideo"], true);
  EXPECT_EQ(params["enqueue"], true);
  // The seven default parameters plus roomName, background and characterParams.
  EXPECT_EQ(params.size(), 10u);
  EXPECT_EQ(p.body["appId"], "app");
  EXPECT_EQ(p.body["appKey"], "key");
  EXPECT_EQ(p.body["token"], "tok");
  EXPECT_FALSE(p.body.contains("projectId"));
  // The parameters object plus appId, appKey and token.
  EXPECT_EQ(p.body.size(), 4u);
}

// This form is wider than the connect message: it includes fields such as videoBitRate and
// showControlBar with their defaults, and leaves out only what is unset.
TEST(ConnectMessage, SettingsFormCarriesEverySetFieldForTheWidget) {
  auto settings = OmbrelSettings::create();
  settings->appKey = "key";
  settings->widgetFrame = {1, 2, 3, 4};
  const Json form = tavelin::DHJsonUtil::formatModelToDictionary(*settings);
  EXPECT_EQ(form["appKey"], "key");
  EXPECT_EQ(form["videoBitRate"], 2000);
  EXPECT_EQ(form["showControlBar"], true);
  EXPECT_EQ(form["webSocketUrl"], OmbrelSettings::kDefaultWebSocketUrl);
  EXPECT_EQ(form["widgetFrame"], (Json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}));
  EXPECT_FALSE(form.contains("rtcParams"));
  EXPECT_FALSE(form.contains("appId"));
  // Reading the form back must restore the rectangle from its four named numbers.
  auto back = OmbrelSettings::initWithDictionary(form);
  EXPECT_EQ(back->widgetFrame, (platform::Rect{1, 2, 3, 4}));
}

TEST(ConnectMessage, InvalidUtf8InASettingIsReplacedAndTheRestSent) {
  auto settings = OmbrelSettings::create();
  settings->appId = "app-1";
  // The hex escape ends at X because X is not a hex digit, so the value is key, two invalid bytes
  // and X.
  settings->appKey = "key\xc0\xafX";  // an overlong "/"
  settings->token = "tok";
  testsupport::LogCapture logs;
  Parsed p = parse(settings);
  EXPECT_EQ(p.body["appId"], "app-1");
  // Each of the two invalid bytes gets its own replacement character, and the valid text around
  // them is kept.
  EXPECT_EQ(p.body["appKey"], "key\uFFFD\uFFFDX");
  EXPECT_EQ(p.body["token"], "tok");
  EXPECT_TRUE(p.body["parameters"].is_object());
  EXPECT_EQ(p.body["parameters"]["resolutionWidth"], 720);
  // One line for the setting, not one for each replaced byte.
  EXPECT_EQ(logs.count("KORVU-DH-ERROR-CLOUD-appKey不是有效的UTF-8文本，无效字节已替换为U+FFFD"),
            1u);
  // The log must stay valid text too, so the line names the setting without quoting its raw bytes.
  EXPECT_FALSE(logs.contains("\xc0"));
}

}  // namespace
