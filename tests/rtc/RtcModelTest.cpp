/*
 * Checks the data models behind the RTC view: the shared status, the connect parameters and the
 * settings. The status is one object for the whole process, handed out by both the view and the
 * status class until a reset, while parameters are built from dictionaries and then merged with
 * the host's.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/rtc/DigitalHumanRtcView.h"
#include "core/rtc/RtcParams.h"
#include "core/rtc/RtcSettings.h"
#include "core/rtc/RtcStatus.h"
#include "core/util/DHJsonUtil.h"

namespace {

using tavelin::DigitalHumanRtcView;
using tavelin::Json;
using tavelin::RtcParams;
using tavelin::RtcSettings;
using tavelin::RtcStatus;

class RtcModelTest : public ::testing::Test {
 protected:
  // The status outlives a single test, so it is reset on both sides: a value left by another test
  // would break the checks on defaults.
  void SetUp() override { RtcStatus::resetStatus(); }
  void TearDown() override { RtcStatus::resetStatus(); }
};

TEST_F(RtcModelTest, SharedStatusIsOneObjectUntilReset) {
  auto first = DigitalHumanRtcView::shareStatus();
  EXPECT_EQ(first, RtcStatus::shareStatus());
  // Both values differ from the defaults, so the dump below can tell a fresh object from the old
  // one.
  first->mute = false;
  first->connecting = true;
  DigitalHumanRtcView::resetStatus();
  auto fresh = DigitalHumanRtcView::shareStatus();
  EXPECT_NE(first, fresh);
  EXPECT_EQ(
      tavelin::DHJsonUtil::formatModelToDictionary(*fresh).dump(),
      R"({"audioPublish":false,"connecting":false,"enableSubscribe":false,"mute":true,)"
      R"("speakLoud":true,"subscribeAudio":true,"subscribeStream":true,"videoPublish":false})");
  // The old object keeps working for whoever holds it.
  EXPECT_FALSE(first->mute);
}

TEST_F(RtcModelTest, SharedStatusIsCreatedOnceAcrossThreads) {
  // Each thread writes its own slot and the vector is not resized meanwhile, so no lock is needed.
  // The slots are read after the joins.
  std::vector<std::shared_ptr<RtcStatus>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = RtcStatus::shareStatus(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got.front());
}

TEST_F(RtcModelTest, StatusFieldsFollowTheModelRules) {
  // The string "true" converts to a bool, "x" does not, and "other" matches no field.
  auto status = RtcStatus::initWithDictionary(
      Json{{"mute", false}, {"videoPublish", "true"}, {"speakLoud", "x"}, {"other", 1}});
  EXPECT_FALSE(status->mute);
  EXPECT_TRUE(status->videoPublish);
  EXPECT_TRUE(status->speakLoud);  // a value that does not fit leaves the field
  EXPECT_EQ(status->fields().front().name, "mute");
  EXPECT_EQ(status->fields().back().name, "videoPublish");
}

TEST_F(RtcModelTest, ParamsFromAConnectBody) {
  // Six keys go in and "unknown" is dropped, which leaves the five counted at the end.
  auto body = tavelin::DHJsonUtil::formatStringToDictionary(
      R"({"appId":"a","roomName":"r","clientId":"12","clientToken":"t","unknown":1,)"
      R"("rtcExternalInfo":{"udpDomain":"u.example"}})");
  ASSERT_TRUE(body);
  auto params = RtcParams::initWithDictionary(*body);
  EXPECT_EQ(params->appId, "a");
  EXPECT_EQ(params->clientId, "12");
  // An absent field stays a null JSON value, not an empty string.
  EXPECT_TRUE(params->feedId.is_null());
  EXPECT_EQ(params->rtcExternalInfo["udpDomain"], "u.example");
  EXPECT_FALSE(params->valueForKey("unknown"));
  // Absent fields are left out of the key-value form, in declaration order.
  EXPECT_EQ(tavelin::DHJsonUtil::formatModelToDictionary(*params).size(), 5u);
}

TEST_F(RtcModelTest, MergeKeepsTheServiceValuesTheHostLeavesEmpty) {
  auto service = RtcParams::initWithDictionary(Json{{"appId", "a"}, {"roomName", "r"}});
  auto host = RtcParams::initWithDictionary(Json{{"appId", ""}, {"roomName", "mine"}});
  // The host's empty appId leaves "a" in place, while its roomName replaces "r" with "mine".
  service->mergeWithDictionary(host.get());
  EXPECT_EQ(service->appId, "a");
  EXPECT_EQ(service->roomName, "mine");
}

TEST_F(RtcModelTest, NewSettingsHaveMediaOffAndNoAutomation) {
  RtcSettings settings;
  EXPECT_FALSE(settings.hasAudio || settings.hasVideo);
  EXPECT_EQ(settings.videoFps, 15);
  EXPECT_FALSE(settings.isAutoPublish || settings.isAutoSubscribe || settings.enableThreadOptimize);
}

}  // namespace
