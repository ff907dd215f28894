// The host app's listener of an OmbrelView: cloud events 20000 to 20007 (required), and,
// optionally, every service message (as text, or with its parsed document), local camera images,
// network status, media (peer-connection) states and widget commands.
//
// Threads: onCameraRecord arrives on the camera's delivery thread and onMeidaStatus on the RTC
// library's thread they happened on; everything else on the main thread. Held weakly by the
// view: a listener that has gone away receives nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/util/DHEventObject.h"
#include "core/util/DHJsonUtil.h"
#include "platform/Export.h"

namespace platform {
class Image;
}

namespace ombrel {

enum OmbrelEvent : int32_t {
  DH_CLOUD_MODULES_LOADED = 20000,  // obj: boolean, true when widget and digital human are ready
  DH_CLOUD_HEART_BEAT = 20001,      // obj: absent; every 30 seconds and once on resume()
  DH_CLOUD_ERROR = 20002,           // obj: an error object
  DH_CLOUD_LINK = 20003,            // obj: the widget's "content" value
  DH_CLOUD_EXIT = 20004,            // obj: absent
  DH_CLOUD_LOADING = 20005,         // obj: boolean, the new loading state
  DH_CLOUD_QUEUE_WAITING = 20006,   // obj: the "body" value of the service message
  DH_CLOUD_WS_CONNECTED = 20007,    // obj: absent
};

class DHKIT_EXPORT OmbrelDelegate {
 public:
  virtual ~OmbrelDelegate() = default;
  virtual void onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject& obj) = 0;
  // The text of every message from the service, unchanged.
  virtual void onMessage(const std::string& message) { (void)message; }
  // Every message from the service as the view received it, with the document the kit parsed
  // (message.document(); null when the text is not JSON of an object or an array), so that a
  // listener needs no parse of its own. The default passes the text on to onMessage; a
  // listener that overrides this one receives no onMessage.
  virtual void onServiceMessage(const tavelin::DHMessage& message) { onMessage(message.text()); }
  // Each local camera frame.
  virtual void onCameraRecord(const platform::Image& image) { (void)image; }
  // The session's network status (heartbeat round trip in milliseconds).
  virtual void onNetworkStatus(int64_t status) { (void)status; }
  // The peer-connection state.
  virtual void onMeidaStatus(int64_t state) { (void)state; }
  // The "content" value of a widget "onCommand" message, unchanged.
  virtual void onCommand(const tavelin::Json& content) { (void)content; }
};

}  // namespace ombrel
