/*
 * Records the calls made on a fake RTC room as text, and lets a test play the library's side by
 * raising events and driving capture. FakeKorvuRoomFactory::create() makes a room and keeps it;
 * each API operation then goes through FakeKorvuRoom::record(), which appends to the room's list
 * and to the factory's. Setters that hand over an object also store it, and the raise methods and
 * startExternalCapture() fetch it again through the getters. Rooms point back at the factory
 * weakly, so the two do not keep each other alive. The room's lock is released before a listener,
 * a device or the factory is called, so these may call back in.
 */
#include "testsupport/FakeKorvuRoom.h"

#include <thread>

namespace testsupport {
namespace {

std::string b(bool v) { return v ? "true" : "false"; }

// A pointer never assigned and one whose object is gone both read as "nil". The text holds for the
// moment of the call; the listener may die later.
template <class T>
std::string setText(const std::weak_ptr<T>& p) {
  return p.expired() ? "nil" : "set";
}

}  // namespace

// Receives the frames of an external capture device. Its mutex is separate from the room's, so
// frames can arrive on a capture thread while the room records calls. Count, time and image change
// under one lock and so describe the same frame.
class FakeKorvuRoom::Sink : public korvu::KorvuVideoCaptureClientDelegate {
 public:
  void onIncomingCapturedData(const platform::Image& pixelBuffer,
                              korvu::KorvuMediaTime presentationTimeStamp) override {
    std::lock_guard lock(mutex);
    ++frames;
    lastTime = presentationTimeStamp;
    lastFrame = pixelBuffer;
  }
  mutable std::mutex mutex;
  uint64_t frames = 0;
  std::optional<korvu::KorvuMediaTime> lastTime;
  std::optional<platform::Image> lastFrame;
};

// The creation text goes straight into calls_, not through record(): create() adds the same text
// to the factory's list itself, and record() would enter it there twice. It is built from the
// members because the parameters have been moved from by then.
FakeKorvuRoom::FakeKorvuRoom(std::string appId, std::string token,
                             std::weak_ptr<korvu::KorvuRtcRoomDelegate> delegate,
                             std::weak_ptr<FakeKorvuRoomFactory> factory)
    : appId_(std::move(appId)),
      token_(std::move(token)),
      delegate_(std::move(delegate)),
      factory_(std::move(factory)),
      sink_(std::make_shared<Sink>()) {
  // The creation is the room's first call.
  calls_.push_back("initSDKWithAppID(" + appId_ + ", " + token_ + ")");
}

FakeKorvuRoom::~FakeKorvuRoom() = default;

// The inner block frees mutex_ before the factory takes its own lock, so the two are never held
// together and need no lock order. Callers must have released mutex_, which is not recursive.
void FakeKorvuRoom::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  if (auto f = factory_.lock()) f->record(std::move(call));
}

std::vector<std::string> FakeKorvuRoom::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The added "(" makes only whole names match: "setAudioSession" does not find
// "setAudioSessionMode(x)", whose 16th character is M, not a bracket. The loop runs over the copy
// from calls(), without the lock.
std::vector<std::string> FakeKorvuRoom::callsNamed(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& c : calls()) {
    if (c.compare(0, name.size() + 1, name + "(") == 0) out.push_back(c);
  }
  return out;
}

size_t FakeKorvuRoom::count(const std::string& name) const { return callsNamed(name).size(); }

bool FakeKorvuRoom::has(const std::string& call) const {
  for (auto& c : calls()) {
    if (c == call) return true;
  }
  return false;
}

// Empties this room's list only; the factory keeps its own copy of the same calls.
void FakeKorvuRoom::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::shared_ptr<korvu::RtcParameterSettings> FakeKorvuRoom::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}
// The room holds its listeners weakly, so this getter and the next two return null once the owner
// has let go, even if the record says "set". The settings and the remote display are held
// strongly.
std::shared_ptr<korvu::KorvuVideoCaptureFactory> FakeKorvuRoom::captureFactory() const {
  std::lock_guard lock(mutex_);
  return captureFactory_.lock();
}
std::shared_ptr<korvu::KorvuRtcApiAudioRecordDelegate> FakeKorvuRoom::audioRecordDelegate() const {
  std::lock_guard lock(mutex_);
  return audioRecord_.lock();
}
std::shared_ptr<korvu::KorvuRtcRoomApiAudioSessionDelegate> FakeKorvuRoom::audioSessionDelegate()
    const {
  std::lock_guard lock(mutex_);
  return audioSession_.lock();
}
std::shared_ptr<korvu::RTCRemoteVideoView> FakeKorvuRoom::remoteDisplay() const {
  std::lock_guard lock(mutex_);
  return remoteDisplay_;
}

// delegate() gives a shared pointer that lasts for the whole call, so the listener cannot be
// destroyed halfway through. With the listener gone the event is dropped silently. The other raise
// methods that use the delegate work the same way.
void FakeKorvuRoom::raiseRoomEvent(int64_t type, int64_t userId, const std::string& userName) {
  korvu::RtcRoomEvent event;
  event.rtcRoomEventType = type;
  event.rtcRoomUserInfo.userID = userId;
  event.rtcRoomUserInfo.userName = userName;
  if (auto d = delegate()) d->onRoomEventUpdate(event);
}

void FakeKorvuRoom::raiseConnectState(int32_t type, int32_t state) {
  if (auto d = delegate()) d->onPeerConnectStateUpdateWithType(type, state);
}

void FakeKorvuRoom::raisePeerConnectState(int32_t state) {
  if (auto d = delegate()) d->onPeerConnectStateUpdate(state);
}

void FakeKorvuRoom::raiseStreamInfo(const korvu::RtcStreamInfo& info) {
  if (auto d = delegate()) d->onStreamInfoUpdate(info);
}

void FakeKorvuRoom::raiseError(int32_t code) {
  if (auto d = delegate()) d->onErrorInfoUpdate(code);
}

void FakeKorvuRoom::raiseStatistics(const korvu::RtcEngineStatistics& info) {
  if (auto d = delegate()) d->onEngineStatisticsInfo(info);
}

void FakeKorvuRoom::raiseTextMessage(const std::string& message) {
  if (auto d = delegate()) d->onTextMessageArrival(message);
}

void FakeKorvuRoom::raiseTextMessageAttribute(const std::string& message,
                                              const std::string& attribute) {
  if (auto d = delegate()) d->onTextMessageAttribute(message, attribute);
}

bool FakeKorvuRoom::raiseVideoSize(int32_t width, int32_t height) {
  auto display = remoteDisplay();
  if (!display) return false;
  display->reportVideoSize(width, height);
  return true;
}

void FakeKorvuRoom::raiseAudioRecord(const std::vector<uint8_t>& data, int32_t sampleRate,
                                     int32_t channels, int32_t bitDepth, uint32_t type) {
  if (auto d = audioRecordDelegate()) d->onAudioRecord(data, sampleRate, channels, bitDepth, type);
}

// join() makes the task's effects visible to the caller before this returns. The task must not
// wait for the calling thread, which is blocked here, and an exception leaving it would end the
// process through std::terminate.
void FakeKorvuRoom::onRoomThread(const std::function<void()>& task) {
  std::thread thread(task);
  thread.join();
}

// The device is stored before it is started, so stopExternalCapture() can find it even during
// korvu_allocateAndStart(). The lock is released by then, which leaves the device free to call the
// room or deliver frames to the sink.
std::shared_ptr<korvu::KorvuVideoCaptureDevice> FakeKorvuRoom::startExternalCapture(
    const std::string& arg) {
  auto factory = captureFactory();
  if (!factory) return nullptr;
  auto device = factory->korvu_create(arg);
  if (!device) return nullptr;
  {
    std::lock_guard lock(mutex_);
    device_ = device;
  }
  device->korvu_allocateAndStart(sink_);
  return device;
}

// Moving device_ out under the lock leaves it null, so a second call returns early and the device
// is stopped once. If the capture factory has expired, the device is still stopped and only
// korvu_destroy() is left out.
void FakeKorvuRoom::stopExternalCapture() {
  std::shared_ptr<korvu::KorvuVideoCaptureDevice> device;
  {
    std::lock_guard lock(mutex_);
    device = std::move(device_);
  }
  if (!device) return;
  device->korvu_stopAndDeAllocate();
  if (auto factory = captureFactory()) factory->korvu_destroy(device);
}

// This reader and the next two lock the sink separately, so a frame arriving between calls can
// make their answers describe different frames.
uint64_t FakeKorvuRoom::capturedFrames() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->frames;
}

std::optional<korvu::KorvuMediaTime> FakeKorvuRoom::lastFrameTime() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lastTime;
}

std::optional<platform::Image> FakeKorvuRoom::lastFrame() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lastFrame;
}

std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> FakeKorvuRoom::frameSink() const {
  return sink_;
}

void FakeKorvuRoom::setUserName(const std::string& name) {
  std::lock_guard lock(mutex_);
  userName_ = name;
}

// An absent list and an empty one stay distinct: nullopt gives "nil", an empty list "[]", and {7,
// 9} gives "[7, 9]".
std::string FakeKorvuRoom::listText(const std::optional<korvu::UserIdList>& ids) {
  if (!ids) return "nil";
  std::string out = "[";
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i) out += ", ";
    out += std::to_string((*ids)[i]);
  }
  return out + "]";
}

void FakeKorvuRoom::setMediaServerIp(const std::string& ip) {
  record("setMediaServerIp(" + ip + ")");
}

// The block must close before record(), which locks mutex_ itself; the other setters that store an
// object follow the same pattern. Storing comes first, so a thread that sees the record also finds
// the object in place.
void FakeKorvuRoom::setParamSettings(const std::shared_ptr<korvu::RtcParameterSettings>& settings,
                                     int32_t paramType) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  record("setParamSettings(" + std::to_string(paramType) + ")");
}

void FakeKorvuRoom::setVideoCaptureFactory(std::weak_ptr<korvu::KorvuVideoCaptureFactory> factory) {
  // Taken before the move below, after which `factory` is empty and would read as "nil".
  std::string text = setText(factory);
  {
    std::lock_guard lock(mutex_);
    captureFactory_ = std::move(factory);
  }
  record("setVideoCaptureFactory(" + text + ")");
}

void FakeKorvuRoom::enableAgc(bool enable) { record("enableAgc(" + b(enable) + ")"); }

void FakeKorvuRoom::setAudioSessionDelegate(
    std::weak_ptr<korvu::KorvuRtcRoomApiAudioSessionDelegate> delegate) {
  std::string text = setText(delegate);
  {
    std::lock_guard lock(mutex_);
    audioSession_ = std::move(delegate);
  }
  record("setAudioSessionDelegate(" + text + ")");
}

void FakeKorvuRoom::setAudioRecordDelegate(
    std::weak_ptr<korvu::KorvuRtcApiAudioRecordDelegate> delegate) {
  std::string text = setText(delegate);
  {
    std::lock_guard lock(mutex_);
    audioRecord_ = std::move(delegate);
  }
  record("setAudioRecordDelegate(" + text + ")");
}

void FakeKorvuRoom::presetLoudSpeaker(bool loud) { record("presetLoudSpeaker(" + b(loud) + ")"); }

void FakeKorvuRoom::setEngineStateStatistics(bool enable) {
  record("setEngineStateStatistics(" + b(enable) + ")");
}

void FakeKorvuRoom::setAudioSessionMode(const std::string& mode) {
  record("setAudioSessionMode(" + mode + ")");
}

void FakeKorvuRoom::setRemoteDisplay(std::shared_ptr<korvu::RTCRemoteVideoView> remoteView) {
  std::string text = remoteView ? "set" : "nil";
  {
    std::lock_guard lock(mutex_);
    remoteDisplay_ = std::move(remoteView);
  }
  record("setRemoteDisplay(" + text + ")");
}

void FakeKorvuRoom::setSignalServerWithUrl(const std::string& host, int32_t port) {
  record("setSignalServerWithUrl(" + host + ", " + std::to_string(port) + ")");
}

void FakeKorvuRoom::setSignalServerUrlWithSSL(const std::string& host, int32_t port,
                                              bool enableSSL) {
  record("setSignalServerUrlWithSSL(" + host + ", " + std::to_string(port) + ", " + b(enableSSL) +
         ")");
}

void FakeKorvuRoom::loginRtcRoomWithRoomName(const std::string& roomName, int64_t userID,
                                             const std::string& displayName) {
  // Nothing clears this flag or loggedOut_: after a login and a logout both are true. They tell
  // what has been called, not the present state.
  loggedIn_ = true;
  record("loginRtcRoomWithRoomName(" + roomName + ", " + std::to_string(userID) + ", " +
         displayName + ")");
}

void FakeKorvuRoom::logoutRtcRoom() {
  loggedOut_ = true;
  record("logoutRtcRoom()");
}

// record() runs before the lock because it takes mutex_ itself. The id is echoed back with the
// name from setUserName(): after setUserName("guest"), id 7 gives {7, "guest"}.
korvu::RtcRoomUserInfo FakeKorvuRoom::getUserAttribute(int64_t userID) {
  record("getUserAttribute(" + std::to_string(userID) + ")");
  std::lock_guard lock(mutex_);
  return korvu::RtcRoomUserInfo{userID, userName_};
}

// From here to resetAudioDeviceConfigure() the operations only leave a record: no event follows
// and no mute or play state is kept. A test raises the reply it wants.
void FakeKorvuRoom::publishStreaming() { record("publishStreaming()"); }
void FakeKorvuRoom::enableLocalAudio(bool enable) { record("enableLocalAudio(" + b(enable) + ")"); }
void FakeKorvuRoom::muteCamera() { record("muteCamera()"); }
void FakeKorvuRoom::muteMicphone(bool mute) { record("muteMicphone(" + b(mute) + ")"); }
void FakeKorvuRoom::muteSpeaker(bool mute) { record("muteSpeaker(" + b(mute) + ")"); }
void FakeKorvuRoom::switchAudioCategaryWithSpeaker(bool speaker) {
  record("switchAudioCategaryWithSpeaker(" + b(speaker) + ")");
}
void FakeKorvuRoom::setSoundMode(int32_t mode) {
  record("setSoundMode(" + std::to_string(mode) + ")");
}
void FakeKorvuRoom::setRemoteAudioPlayState(int32_t state, int64_t userId) {
  record("setRemoteAudioPlayState(" + std::to_string(state) + ", " + std::to_string(userId) + ")");
}
void FakeKorvuRoom::setRemoteVideoPlayState(int32_t state, int64_t userId) {
  record("setRemoteVideoPlayState(" + std::to_string(state) + ", " + std::to_string(userId) + ")");
}
void FakeKorvuRoom::subsribeStreaming(const std::optional<korvu::UserIdList>& userIds) {
  record("subsribeStreaming(" + listText(userIds) + ")");
}
void FakeKorvuRoom::stopSubscribeStreaming(const std::optional<korvu::UserIdList>& userIds) {
  record("stopSubscribeStreaming(" + listText(userIds) + ")");
}
void FakeKorvuRoom::resetAudioDeviceConfigure() { record("resetAudioDeviceConfigure()"); }

// ---- Factory ----

std::shared_ptr<FakeKorvuRoomFactory> FakeKorvuRoomFactory::install() {
  // The factory must live in a shared_ptr: create() hands weak_from_this() to the rooms, and
  // without an owner that pointer would be empty and their calls would not reach this list.
  auto factory = std::make_shared<FakeKorvuRoomFactory>();
  korvu::KorvuRtcRoomFactory::setFactory(factory);
  return factory;
}

void FakeKorvuRoomFactory::uninstall() { korvu::KorvuRtcRoomFactory::setFactory(nullptr); }

// The room is built outside the lock; then the room and its creation text are added under one
// lock.
std::shared_ptr<korvu::KorvuRtcRoomApi> FakeKorvuRoomFactory::create(
    const std::string& appId, const std::string& tokenStr,
    std::weak_ptr<korvu::KorvuRtcRoomDelegate> delegate) {
  std::string text = "initSDKWithAppID(" + appId + ", " + tokenStr + ")";
  auto room =
      std::make_shared<FakeKorvuRoom>(appId, tokenStr, std::move(delegate), weak_from_this());
  {
    std::lock_guard lock(mutex_);
    rooms_.push_back(room);
    calls_.push_back(text);
  }
  return room;
}

// Keeps the callback and level for the test to fetch; nothing here calls the callback. The lock
// ends before record(), which takes it again.
void FakeKorvuRoomFactory::injectLogCallBack(const korvu::KorvuLogCallback& callback,
                                             int32_t level) {
  {
    std::lock_guard lock(mutex_);
    logCallback_ = callback;
    logLevel_ = level;
  }
  record("injectLogCallBack(" + std::to_string(level) + ")");
}

std::vector<std::shared_ptr<FakeKorvuRoom>> FakeKorvuRoomFactory::rooms() const {
  std::lock_guard lock(mutex_);
  return rooms_;
}

std::shared_ptr<FakeKorvuRoom> FakeKorvuRoomFactory::lastRoom() const {
  std::lock_guard lock(mutex_);
  return rooms_.empty() ? nullptr : rooms_.back();
}

size_t FakeKorvuRoomFactory::roomCount() const {
  std::lock_guard lock(mutex_);
  return rooms_.size();
}

std::vector<std::string> FakeKorvuRoomFactory::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeKorvuRoomFactory::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeKorvuRoomFactory::forgetRooms() {
  std::vector<std::shared_ptr<FakeKorvuRoom>> rooms;
  {
    std::lock_guard lock(mutex_);
    rooms.swap(rooms_);
    calls_.clear();
    // clear() alone would keep the capacity that a long run has built up.
    calls_.shrink_to_fit();
  }
  // A room's destructor may record through this factory: released outside the lock.
}

korvu::KorvuLogCallback FakeKorvuRoomFactory::logCallback() const {
  std::lock_guard lock(mutex_);
  return logCallback_;
}

int32_t FakeKorvuRoomFactory::logLevel() const {
  std::lock_guard lock(mutex_);
  return logLevel_;
}

void FakeKorvuRoomFactory::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace testsupport
