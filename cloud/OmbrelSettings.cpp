/*
 * Ties each settings member to a key, so the settings can be turned into a JSON map and filled
 * from one. OmbrelView builds that map in two places: for the CONNECT message, where Connect and
 * ConnectParameters are filled from it, and for the ONINIT command to the widget page. A key
 * renamed here therefore changes what both of them receive. The widget frame is a nested map and
 * goes through its own pair of converters.
 */
#include "cloud/OmbrelSettings.h"

namespace ombrel {

namespace {

// widgetFrame in key-value form: {"x":..,"y":..,"width":..,"height":..}; nothing reads it back
// but a map of that shape is accepted.
tavelin::Json frameToJson(const OmbrelSettings& s) {
  const platform::Rect& r = s.widgetFrame;
  return tavelin::Json{
      {"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}};
}

// Merges a partial map into the frame: with (0, 30, 360, 610) stored, {"width": 300} gives (0, 30,
// 300, 610). A value that is not an object, null included, changes nothing.
void frameFromJson(OmbrelSettings& s, const tavelin::Json& v) {
  if (!v.is_object()) return;
  auto num = [&v](const char* key, double fallback) {
    auto it = v.find(key);
    // Integers and fractions both count as numbers; text such as "300" does not, and keeps the old
    // value.
    return it != v.end() && it->is_number() ? it->get<double>() : fallback;
  };
  platform::Rect& r = s.widgetFrame;
  // The new rectangle is complete before it is assigned, so the fallbacks still read the old frame
  // through r.
  r = platform::Rect(num("x", r.origin.x), num("y", r.origin.y), num("width", r.size.width),
                     num("height", r.size.height));
}

}  // namespace

const tavelin::DHFields& OmbrelSettings::declaredFields() {
  using S = OmbrelSettings;
  // Built on the first call and shared by all instances, so entries must not depend on one
  // object's values. A new member needs an entry here to appear in the map.
  static const tavelin::DHFields fields =
      tavelin::DHFieldTable<S>()
          .field("webSocketUrl", &S::webSocketUrl)
          .field("appId", &S::appId)
          .field("appKey", &S::appKey)
          .field("token", &S::token)
          .field("projectId", &S::projectId)
          .field("showWidget", &S::showWidget)
          .field("widgetUrl", &S::widgetUrl)
          .field("widgetFrame", std::function<tavelin::Json(const S&)>(frameToJson),
                 std::function<void(S&, const tavelin::Json&)>(frameFromJson))
          .field("resolutionHeight", &S::resolutionHeight)
          .field("resolutionWidth", &S::resolutionWidth)
          .field("videoBitRate", &S::videoBitRate)
          .field("pullAudioFromRtc", &S::pullAudioFromRtc)
          .field("showControlBar", &S::showControlBar)
          .field("pressPickAudioEnabled", &S::pressPickAudioEnabled)
          .field("showReplyTitle", &S::showReplyTitle)
          .field("showQueryTitle", &S::showQueryTitle)
          .field("showTextAssist", &S::showTextAssist)
          .field("usingAudio", &S::usingAudio)
          .field("usingVideo", &S::usingVideo)
          .field("ttsSpeed", &S::ttsSpeed)
          .field("debug", &S::debug)
          .field("extraInfo", &S::extraInfo)
          .field("roomName", &S::roomName)
          .field("rtcParams", &S::rtcParams)
          .field("faceWake", &S::faceWake)
          .field("cameraWake", &S::cameraWake)
          .field("widgetInfo", &S::widgetInfo)
          .field("enqueue", &S::enqueue)
          .field("background", &S::background)
          .field("characterParams", &S::characterParams);
  return fields;
}

}  // namespace ombrel
