// The one settings object of the cloud view: account credentials and endpoints, the media and
// rendering parameters that go to the service in the CONNECT message, and display options that
// only the widget page reads (they travel in its "ONINIT" command).
//
//   auto settings = ombrel::OmbrelSettings::create();
//   settings->appId = "app";  settings->appKey = "key";
//   settings->showWidget = false;
//   auto view = ombrel::OmbrelView::initWithFrame(frame, settings, nullptr);
//
// Shared, not copied: the cloud view keeps this very object, reads it whenever it needs a
// value, and the widget's "reboot" message overwrites appId and appKey in place. Nothing is
// validated. Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/rtc/RtcParams.h"
#include "core/util/DHObject.h"
#include "platform/Export.h"
#include "platform/Geometry.h"

namespace ombrel {

class DHKIT_EXPORT OmbrelSettings : public tavelin::DHModel<OmbrelSettings> {
 public:
  static constexpr const char* kDefaultWebSocketUrl =
      "wss://digital-human.service.local/cloud/digital-human-demonstration";
  static constexpr const char* kDefaultWidgetUrl =
      "https://digital-human.service.local/cloud/mobile/widget";

  static std::shared_ptr<OmbrelSettings> create() { return std::make_shared<OmbrelSettings>(); }

  // String fields hold a JSON value, null meaning "not set".
  tavelin::Json webSocketUrl = kDefaultWebSocketUrl;
  tavelin::Json appId;
  tavelin::Json appKey;
  tavelin::Json token;
  tavelin::Json projectId;
  bool showWidget = true;
  tavelin::Json widgetUrl = kDefaultWidgetUrl;
  // The zero rectangle selects the default frame (below a 30-unit strip at the top).
  platform::Rect widgetFrame;
  int32_t resolutionHeight = 1280;
  int32_t resolutionWidth = 720;
  int32_t videoBitRate = 2000;  // widget only; never part of the CONNECT message
  bool pullAudioFromRtc = false;
  bool showControlBar = true;
  bool pressPickAudioEnabled = false;
  bool showReplyTitle = true;
  bool showQueryTitle = true;
  bool showTextAssist = true;
  bool usingAudio = true;
  bool usingVideo = false;
  int32_t ttsSpeed = 5;
  bool debug = false;
  tavelin::Json extraInfo;
  tavelin::Json roomName;
  // The host app's own RTC room parameters, merged over the service's; absent by default.
  std::shared_ptr<tavelin::RtcParams> rtcParams;
  bool faceWake = false;
  bool cameraWake = false;
  tavelin::Json widgetInfo;
  bool enqueue = false;
  tavelin::Json background;  // a value for the service, not the cover image
  tavelin::Json characterParams;

  static const tavelin::DHFields& declaredFields();
};

}  // namespace ombrel
