// The "parameters" object of the CONNECT message: resolution, audio mode, speech speed, video
// and the service-side options, filled from the settings' key-value form. Lives for one
// OmbrelView::private_getConnectMessage() call.
#pragma once

#include <cstdint>

#include "core/util/DHObject.h"
#include "platform/Export.h"

namespace ombrel {

class DHKIT_EXPORT ConnectParameters : public tavelin::DHModel<ConnectParameters> {
 public:
  int64_t resolutionWidth = 0;
  int64_t resolutionHeight = 0;
  bool pullAudioFromRtc = false;
  tavelin::Json pickAudioMode;  // "pressButton" or "free"
  // Declared as a string; holds whatever the settings map carries (a number), written as such.
  tavelin::Json ttsSpeed;
  // No settings field feeds it, so it stays absent and never reaches the message.
  tavelin::Json x264BitRate;
  bool usingVideo = false;
  tavelin::Json extraInfo;
  tavelin::Json roomName;
  bool enqueue = false;
  tavelin::Json background;
  tavelin::Json characterParams;

  static const tavelin::DHFields& declaredFields();
};

}  // namespace ombrel
