// The desktop backend's devices: cameras through GStreamer (the capture pipeline pointed at
// videotestsrc, raw and JPEG, since no camera can be made here), the microphone and speaker
// through PulseAudio against a server of the test's own with a null sink and a sine source
// (skipped with the reason where the pulseaudio program is missing), and what happens where
// neither exists: one clear line and the kit's usual device or permission error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/capture/DHExternalCameraVideoCapture.h"
#include "core/util/DHUtilTool.h"
#include "platform/AudioOutput.h"
#include "platform/Camera.h"
#include "platform/desktop/DesktopAppInfo.h"
#include "platform/desktop/DesktopCamera.h"
#include "platform/desktop/PulseAudio.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using platform::CaptureDevicePosition;
using platform::desktop::DesktopAppInfo;
using platform::desktop::DesktopCamera;
using platform::desktop::GstCameraDevice;
using platform::desktop::PulseAudio;
using platform::desktop::PulseAudioOutput;

// --- Formats from caps -------------------------------------------------------------------------

struct CapsCase {
  // Shown through SCOPED_TRACE, so a failure names the list of caps that caused it.
  const char* name;
  // A GStreamer caps string: structures are separated by semicolons, and a field may hold one
  // value, a {list} or a [range]. Each of these forms appears in the cases below.
  const char* caps;
  // "WxH kind min-max" per format, rates in whole frames per second.
  std::vector<std::string> want;
};

// Puts a format into the notation of CapsCase::want, so that a whole list can be compared with one
// EXPECT_EQ. Rate ranges are appended in the order the format holds them, which makes the
// comparison sensitive to their order: rates of 30 and 15 give "640x480 raw 30-30 15-15", not
// "15-15 30-30".
std::string describe(const platform::CaptureDeviceFormat& f) {
  std::string text = std::to_string(f.dimensions().width) + "x" +
                     std::to_string(f.dimensions().height) +
                     (f.mediaSubType() == GstCameraDevice::kMediaSubTypeJpeg ? " jpeg" : " raw");
  // Rates are rounded to the nearest whole number, so a small floating-point error in a rate does
  // not change the text.
  for (const auto& r : f.videoSupportedFrameRateRanges()) {
    text += " " + std::to_string(static_cast<int>(std::lround(r.minFrameRate))) + "-" +
            std::to_string(static_cast<int>(std::lround(r.maxFrameRate)));
  }
  return text;
}

// In the first case YUY2 and NV12 at 640x480 are both raw, so they become one format, and the 30
// fps they share is listed once. 1280x720 stays two formats because JPEG and raw are different
// kinds. The results are expected in the order in which each size and kind first appears in the
// caps.
TEST(DesktopCameraFormats, OneFormatPerSizeAndKindWithTheRatesOfEveryStructure) {
  const std::vector<CapsCase> cases = {
      {"a webcam's list",
       "video/x-raw,format=YUY2,width=640,height=480,framerate={30/1,15/1};"
       "video/x-raw,format=NV12,width=640,height=480,framerate=30/1;"
       "image/jpeg,width=1280,height=720,framerate=30/1;"
       "video/x-raw,format=YUY2,width=1280,height=720,framerate=10/1",
       {"640x480 raw 30-30 15-15", "1280x720 jpeg 30-30", "1280x720 raw 10-10"}},
      {"a range of rates; below 1 fps counts as 1",
       "video/x-raw,width=320,height=240,framerate=[0/1,60/1]",
       {"320x240 raw 1-60"}},
      {"scaling sources and other media are left out",
       "video/x-raw,width=[1,4096],height=[1,4096];audio/x-raw,rate=48000;"
       "video/x-raw,width=352,height=288,framerate=25/1",
       {"352x288 raw 25-25"}},
      {"not caps", "this is not caps", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Text that does not parse as caps must give an empty list rather than an error; the last case
    // depends on this loop then running zero times.
    for (const auto& f : GstCameraDevice::formatsFromCaps(c.caps)) got.push_back(describe(*f));
    EXPECT_EQ(got, c.want);
  }
}

// --- Capture through the kit's external camera ---------------------------------------------------

class FrameObserver : public tavelin::DHLocalVideoObserverDelegate {
 public:
  // Keeps the properties of the latest frame only, next to a running count. Everything is written
  // under one lock, so a reader holding the mutex sees width, height and format of the same frame.
  void onLocalVideoArrival(const platform::PixelBuffer& pixels) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    width = pixels.width();
    height = pixels.height();
    format = pixels.pixelFormatType();
    wellFormed = pixels.isWellFormed();
  }
  void onCaptureSessionSetup(const std::shared_ptr<platform::CaptureSession>&) override {}
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  // Guards the fields below it. It is public because the capture test locks it itself to read
  // several fields as one consistent set; count() takes it too and must not be called while it is
  // held, as std::mutex is not recursive.
  std::mutex mutex;
  int frames = 0;
  int width = 0, height = 0;
  uint32_t format = 0;
  bool wellFormed = false;
};

// Fixture for driving the kit's capture class against cameras built by the test. A test calls
// useCameras first and startCapture second, since the capture is expected to find its device
// through the shared Camera installed there.
class DesktopCameraTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Capture is switched off and released before the shared camera and app info are cleared, so a
    // running capture does not lose them midway. Tests that never started one leave the pointer
    // null.
    if (capture) capture->setEnable(false);
    capture.reset();
    platform::Camera::setShared(nullptr);
    platform::AppInfo::setShared(nullptr);
  }
  // Installs `devices` as the cameras, with the desktop's authorization.
  void useCameras(std::vector<std::shared_ptr<GstCameraDevice>> devices) {
    // An empty vector is a valid argument and stands for a machine without cameras.
    platform::Camera::setShared(DesktopCamera::withDevices(std::move(devices)));
    platform::AppInfo::setShared(std::make_shared<DesktopAppInfo>());
  }
  void startCapture() {
    // Takes whatever observer is current, so a test that wants a fresh count must replace the
    // observer before this call. The 30 is the frame rate that shows up as the cap in the expected
    // caps.
    capture = tavelin::DHExternalCameraVideoCapture::initWithFps(30, observer);
    capture->setEnable(true);
  }

  // Declared first and therefore destroyed last: the loop outlives the capture, the observer and
  // the log recorder.
  desktoptest::VirtualMainLoop main;
  testsupport::LogCapture logs;
  std::shared_ptr<FrameObserver> observer = std::make_shared<FrameObserver>();
  std::shared_ptr<tavelin::DHExternalCameraVideoCapture> capture;
};

// Follows one path for each case: caps are turned into formats, the kit picks one, the device is
// asked for it, and frames reach the observer as BGRA whether the source was raw or JPEG.
TEST_F(DesktopCameraTest, TheKitsCaptureGetsBgraFramesOfTheFormatClosestTo640x480) {
  struct Case {
    const char* name;
    const char* caps;
    const char* launch;
    std::string wantCaps;
    int width, height;
  };
  // In the raw case 640x480 is an exact match although 1280x720 is listed first, and its upper
  // rate of 60 becomes 30. In the JPEG case nothing matches exactly: 352x288 is off by 288 and
  // 192, 1280x720 by 640 and 240, so the smaller one is wanted.
  const std::vector<Case> cases = {
      {"raw frames, the rate capped at 30 in the caps asked of the camera",
       "video/x-raw,width=1280,height=720,framerate=[1/1,60/1];"
       "video/x-raw,width=640,height=480,framerate=[1/1,60/1]",
       "videotestsrc is-live=true", "video/x-raw,width=640,height=480,framerate=[1/1,30/1]", 640,
       480},
      {"JPEG frames, decoded",
       "image/jpeg,width=352,height=288,framerate=30/1;image/jpeg,width=1280,height=720,"
       "framerate=30/1",
       "videotestsrc is-live=true ! jpegenc", "image/jpeg,width=352,height=288,framerate=30/1", 352,
       288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launch text supplies the pictures, while the caps text decides which formats the device
    // claims to offer. The two are given separately, so the choice of format can be tested without
    // camera hardware.
    auto device = GstCameraDevice::fromLaunch("test.camera", "Test Camera",
                                              CaptureDevicePosition::Unspecified,
                                              GstCameraDevice::formatsFromCaps(c.caps), c.launch);
    useCameras({device});
    // A new observer for each case starts the count at zero; otherwise the frames of the previous
    // case would satisfy the wait below.
    observer = std::make_shared<FrameObserver>();
    startCapture();
    // Checks the request made to the source, not the frames: the rate cap would not be visible
    // from frame sizes alone.
    EXPECT_EQ(device->sourceCaps(), c.wantCaps);
    ASSERT_TRUE(main.loop->runUntil([&] { return observer->count() >= 3; }, 60s))
        << ::testing::PrintToString(logs.lines());
    {
      // Capture is still running here, so frames may arrive during the checks. The block ends
      // before setEnable(false), so that stopping does not wait on a delivery that is itself
      // waiting for this mutex.
      std::lock_guard<std::mutex> lock(observer->mutex);
      EXPECT_EQ(observer->width, c.width);
      EXPECT_EQ(observer->height, c.height);
      EXPECT_EQ(observer->format, platform::kPixelFormat32BGRA);
      EXPECT_TRUE(observer->wellFormed);
    }
    EXPECT_GE(capture->frameCount(), 3u);
    capture->setEnable(false);
    EXPECT_FALSE(device->isStreaming());
    // Stopped means stopped: no frame follows.
    const int seen = observer->count();
    // The condition is never true, so the loop runs for its full 100 ms and gives a late frame the
    // chance to show up in the count.
    main.loop->runUntil([] { return false; }, 100ms);
    EXPECT_EQ(observer->count(), seen);
  }
}

// Both ways of failing must end in the kit's own log line with a different reason after the colon,
// and in no frames. The second device has usable formats, so it gets past the choice of format and
// fails only when its source is opened.
TEST_F(DesktopCameraTest, WithoutAUsableCameraTheKitLogsItsDeviceErrorAndNothingStarts) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<GstCameraDevice>> devices;
    std::string wantLine;
  };
  const std::vector<Case> cases = {
      {"no camera at all", {}, "CAMERA-Failed to create front camera input: No capture device."},
      {"a camera that cannot be opened",
       {GstCameraDevice::fromLaunch(
           "gone", "Gone Camera", CaptureDevicePosition::Unspecified,
           GstCameraDevice::formatsFromCaps("video/x-raw,width=640,height=480,framerate=30/1"),
           "v4l2src device=/nonexistent/video9")},
       "CAMERA-Failed to create front camera input: cannot open Gone Camera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log recorder is shared by the cases, so lines of the previous case are dropped before
    // the next one is checked.
    logs.clear();
    useCameras(c.devices);
    observer = std::make_shared<FrameObserver>();
    startCapture();
    EXPECT_TRUE(logs.contains(c.wantLine)) << ::testing::PrintToString(logs.lines());
    main.loop->runUntil([] { return false; }, 100ms);
    EXPECT_EQ(observer->count(), 0);
    capture->setEnable(false);
    capture.reset();
  }
}

// With no devices the status is expected to be Restricted, not merely undetermined, and the kit
// turns that into its usual message.
TEST_F(DesktopCameraTest, WithoutACameraTheDesktopSaysTheAppMayNotCapture) {
  useCameras({});
  EXPECT_EQ(platform::AppInfo::shared()->authorizationStatus(platform::CaptureMediaType::Video),
            platform::AuthorizationStatus::Restricted);
  EXPECT_FALSE(tavelin::DHUtilTool::isAccess("VIDEO"));
  EXPECT_TRUE(
      logs.has("KORVU-DH-LOG-VIDEO isAudioAccess - 此应用程序没有被授权访问,可能是家长控制权限"));

  // One device is enough to lift the restriction, even with an empty format list: access depends
  // on a camera being present, not on what it can deliver.
  useCameras(
      {GstCameraDevice::fromLaunch("t", "T", CaptureDevicePosition::Front, {}, "videotestsrc")});
  EXPECT_TRUE(tavelin::DHUtilTool::isAccess("VIDEO"));
}

// The outcome depends on the hardware, so there are two ways to pass. With cameras, each listed
// one must be usable for choosing a format; without, the camera object built by create() must
// report no video devices either.
TEST_F(DesktopCameraTest, TheDeviceMonitorOfThisMachineListsWhatItHas) {
  auto listed = DesktopCamera::monitorDevices();
  if (!listed.empty()) {
    // A machine with a camera: every camera has a name and formats to choose from.
    for (const auto& d : listed) {
      EXPECT_FALSE(d->localizedName().empty());
      EXPECT_FALSE(d->formats().empty()) << d->localizedName();
    }
    return;
  }
  auto camera = DesktopCamera::create();
  EXPECT_TRUE(camera->videoDevices().empty());
}

// --- PulseAudio ----------------------------------------------------------------------------------

// Sets PULSE_SERVER for the test's lifetime.
class PulseServerVariable {
 public:
  explicit PulseServerVariable(const std::string& value) {
    // The old value is copied into a string at once, because the pointer returned by getenv may
    // become invalid when setenv changes the variable.
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
    ::setenv("PULSE_SERVER", value.c_str(), 1);
  }
  ~PulseServerVariable() {
    if (old_) {
      ::setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

 private:
  // Empty means the variable was not set before, which is different from being set to an empty
  // string; the destructor unsets it in the first case and restores it in the second.
  std::optional<std::string> old_;
};

// A PulseAudio server of the test's own: a null sink "dhnull" and a 440 Hz sine source
// "dhsine", on a socket in a fresh directory, killed with the object.
class PulseServer {
 public:
  // The process id in the directory name keeps test processes running at the same time apart.
  // Leftovers of an earlier process with the same id are removed first. Failure is reported
  // through why() instead of an exception, and the fixture turns it into a skip.
  PulseServer() {
    dir_ = ::testing::TempDir() + "dh-pulse-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    socket_ = dir_ + "/native";
    if (!std::filesystem::exists("/usr/bin/pulseaudio")) {
      why_ = "pulseaudio is not installed (scripts/install-deps)";
      return;
    }
    // HOME and the XDG directories point into the test's directory to keep the user's own
    // PulseAudio settings and runtime files out of it. With -n no default script is loaded, so the
    // three -L modules are all the server has. The idle time of -1 stops it from exiting while no
    // client is connected.
    server_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/bin/env", "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_,
        "/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
        "--disallow-exit", "--log-level=error", "--log-target=stderr", "-L",
        "module-null-sink sink_name=dhnull rate=48000", "-L",
        "module-sine-source source_name=dhsine rate=16000 frequency=440", "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + socket_});
    // This covers only the launch of the process. Whether the server already answers on its socket
    // is a separate question, which DesktopAudioTest::SetUp settles by polling.
    if (!server_->started()) why_ = "pulseaudio did not start";
  }
  ~PulseServer() {
    // The server goes before its directory, so that it is not still using the socket while the
    // files are removed. Resetting is harmless when no server was created.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  const std::string& why() const { return why_; }
  std::string address() const { return "unix:" + socket_; }
  // Runs pactl against this server.
  bool pactl(const std::vector<std::string>& args) {
    // The address is passed explicitly through env, so the command reaches this server whatever
    // PULSE_SERVER holds in the test process.
    std::vector<std::string> argv{"/usr/bin/env", "PULSE_SERVER=" + address(), "pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::ChildProcess::run(argv) == 0;
  }

 private:
  std::string dir_;
  std::string socket_;
  std::string why_;
  std::unique_ptr<testsupport::ChildProcess> server_;
};

// What a microphone unit records: 16 kHz mono 16-bit, gathered on the unit's thread.
class Recording {
 public:
  // The sizes must agree with each other: one channel of 16 bits gives 2 bytes per frame, and one
  // frame per packet gives 2 bytes per packet.
  static platform::AudioStreamBasicDescription format() {
    platform::AudioStreamBasicDescription f;
    f.mSampleRate = 16000;
    f.mFormatID = platform::kAudioFormatLinearPCM;
    f.mFormatFlags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 2;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 2;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = 16;
    return f;
  }

  // Sets up `unit` to record into this object.
  platform::OSStatus attach(platform::AudioUnit& unit) {
    // Stored before the callback is installed, because onInput renders through this pointer. The
    // unit is not owned, and it keeps a raw pointer to this object as its callback context, so it
    // must be stopped before the Recording goes away.
    unit_ = &unit;
    // On a RemoteIO unit bus 1 is the microphone side. Its input scope faces the hardware and is
    // enabled here; its output scope faces the program, which is why the stream format is set
    // there. Buffer allocation is turned off since onInput brings its own buffer.
    unit.setEnableIO(platform::AudioUnitScope::Input, 1, 1);
    unit.setShouldAllocateBuffer(platform::AudioUnitScope::Output, 1, 0);
    unit.setStreamFormat(platform::AudioUnitScope::Output, 1, format());
    return unit.setInputCallback(platform::AudioUnitScope::Global, 1, &Recording::onInput, this);
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  // Returns a copy, so the caller can compute on it while the callback keeps appending.
  std::vector<int16_t> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
  }
  uint32_t largestCallback() const { return largest_.load(); }
  int renderErrors() const { return renderErrors_.load(); }

  static double rms(const std::vector<int16_t>& s, size_t from) {
    // Covers an empty recording and a start beyond the end. Without it the count below would be
    // zero or wrap around, being unsigned. Example: for {3, 4} from 1 the result is 4, from 2 it
    // is 0.
    if (from >= s.size()) return 0;
    double sum = 0;
    for (size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(s.size() - from));
  }

 private:
  // Static to fit the callback type; refCon carries the object given in attach. The callback
  // receives no samples itself but fetches them by calling render on the unit with a buffer for
  // the announced number of frames, for example 640 bytes for 320 frames.
  static platform::OSStatus onInput(void* refCon, platform::AudioUnitRenderActionFlags* flags,
                                    const platform::AudioTimeStamp* stamp, uint32_t bus,
                                    uint32_t frames, platform::AudioBufferList*) {
    auto* self = static_cast<Recording*>(refCon);
    std::vector<int16_t> pcm(frames);
    platform::AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = 1;
    list.mBuffers[0].mDataByteSize = frames * 2;
    list.mBuffers[0].mData = pcm.data();
    // A failed render is counted and its samples are left out, while the callback still reports
    // success; the tests look at renderErrors() afterwards.
    if (self->unit_->render(flags, stamp, bus, frames, &list) != platform::kAudioNoErr) {
      self->renderErrors_.fetch_add(1);
      return 0;
    }
    uint32_t largest = self->largest_.load();
    // Raises the maximum without a lock. When the exchange fails, compare_exchange_weak loads the
    // current value into largest, so the loop ends once the value is stored or a larger one is
    // already there.
    while (frames > largest && !self->largest_.compare_exchange_weak(largest, frames)) {
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The length is taken from the list after render, not from frames, so the number of samples
    // kept follows the byte count the list then holds.
    self->samples_.insert(self->samples_.end(), pcm.begin(),
                          pcm.begin() + list.mBuffers[0].mDataByteSize / 2);
    return 0;
  }

  platform::AudioUnit* unit_ = nullptr;
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::atomic<uint32_t> largest_{0};
  std::atomic<int> renderErrors_{0};
};

TEST(DesktopAudioWithoutServer, OneLineThePermissionErrorAndNothingPlays) {
  desktoptest::VirtualMainLoop main;
  testsupport::LogCapture logs;
  // A socket nobody listens on.
  PulseServerVariable variable("unix:" + ::testing::TempDir() + "dh-no-pulse-here/native");
  auto problem = PulseAudio::microphoneProblem();
  ASSERT_TRUE(problem);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the text in
  // the brackets is left open.
  EXPECT_EQ(problem->rfind("no PulseAudio server (", 0), 0u) << *problem;

  // The kit sees no permission: its usual error path.
  platform::AppInfo::setShared(std::make_shared<DesktopAppInfo>());
  EXPECT_EQ(platform::AppInfo::shared()->authorizationStatus(platform::CaptureMediaType::Audio),
            platform::AuthorizationStatus::Restricted);
  EXPECT_FALSE(tavelin::DHUtilTool::isAccess("AUDIO"));
  EXPECT_TRUE(
      logs.has("KORVU-DH-LOG-AUDIO isAudioAccess - 此应用程序没有被授权访问,可能是家长控制权限"));
  // Both start at the opposite of the expected result, so the checks below pass only if the
  // callback ran and passed false.
  bool answered = false, granted = true;
  platform::AppInfo::shared()->requestAccess(platform::CaptureMediaType::Audio, [&](bool g) {
    answered = true;
    granted = g;
  });
  // Runs what is queued on the main loop, so that the answer has been delivered before it is
  // checked.
  main.loop->runUntilIdle();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(granted);
  platform::AppInfo::setShared(nullptr);

  // A unit does not start; an output takes audio and plays none of it.
  auto unit = PulseAudio::remoteIOComponent()->newInstance();
  Recording recording;
  recording.attach(*unit);
  // A missing server shows up at start(), not when the unit is created or configured. Stopping a
  // unit that did not start is expected to succeed.
  EXPECT_EQ(unit->start(), platform::kAudioUnitErr_NoConnection);
  EXPECT_EQ(unit->stop(), platform::kAudioNoErr);
  auto out = PulseAudioOutput::create({48000, 2});
  EXPECT_FALSE(out->isPlaying());
  // 960 stereo frames, 20 ms at 48 kHz, held as 1920 interleaved samples. The counters below are
  // in frames, so 960 are dropped, not 1920.
  std::vector<int16_t> pcm(960 * 2, 1000);
  out->write(pcm);
  EXPECT_EQ(out->framesQueued(), 0u);
  EXPECT_EQ(out->framesDropped(), 960u);
}

class DesktopAudioTest : public ::testing::Test {
 protected:
  // The variable has to be set before the polling, as it is what directs the probe to the test's
  // server. A skip or failed assertion here keeps the test body from running, but TearDown still
  // runs.
  void SetUp() override {
    if (!server.why().empty()) GTEST_SKIP() << server.why();
    variable = std::make_unique<PulseServerVariable>(server.address());
    ASSERT_TRUE(main.loop->runUntil([] { return !PulseAudio::microphoneProblem(); }, 60s))
        << "the test's PulseAudio server did not come up";
  }
  void TearDown() override {
    // Stops the callbacks while the Recording they write to still exists. The unit is null when
    // SetUp skipped or the test made none.
    if (unit) unit->stop();
    unit.reset();
    variable.reset();
  }
  platform::AudioComponentDescription remoteIO() {
    return {platform::kAudioUnitType_Output, platform::kAudioUnitSubType_RemoteIO,
            platform::kAudioUnitManufacturer_Apple, 0, 0};
  }

  // Declared before the other members so that it is destroyed after them; the server outlives the
  // unit that talks to it.
  PulseServer server;
  std::unique_ptr<PulseServerVariable> variable;
  desktoptest::VirtualMainLoop main;
  std::shared_ptr<platform::AudioUnit> unit;
  Recording recording;
};

TEST_F(DesktopAudioTest, TheMicrophoneRecordsTheDefaultSourceIn20msBatches) {
  ASSERT_TRUE(server.pactl({"set-default-source", "dhsine"}));
  auto info = std::make_shared<DesktopAppInfo>();
  EXPECT_EQ(info->authorizationStatus(platform::CaptureMediaType::Audio),
            platform::AuthorizationStatus::Authorized);

  unit = PulseAudio::remoteIOComponent()->newInstance();
  ASSERT_EQ(recording.attach(*unit), platform::kAudioNoErr);
  ASSERT_EQ(unit->start(), platform::kAudioNoErr);
  // 16000 samples are one second at 16 kHz. The wait also guarantees that the step back of 16000
  // from the end below stays inside the vector.
  ASSERT_TRUE(main.loop->runUntil([&] { return recording.size() >= 16000; }, 60s));
  EXPECT_EQ(unit->stop(), platform::kAudioNoErr);
  const size_t after = recording.size();

  EXPECT_EQ(recording.renderErrors(), 0);
  EXPECT_LE(recording.largestCallback(), 320u);  // 20 ms at 16 kHz
  // The sine source's 440 Hz tone: loud, and 880 zero crossings a second.
  auto s = recording.samples();
  std::vector<int16_t> second(s.end() - 16000, s.end());
  EXPECT_GT(Recording::rms(second, 0), 1000.0);
  int crossings = 0;
  // Counts sign changes between neighbours, with zero taken as positive. A sine crosses zero twice
  // per period, so 440 Hz gives 880 in a second; the margin of 40 corresponds to 20 Hz.
  for (size_t i = 1; i < second.size(); ++i) crossings += (second[i - 1] < 0) != (second[i] < 0);
  EXPECT_NEAR(crossings, 880, 40);
  // Stopped: no callback follows.
  main.loop->runUntil([] { return false; }, 100ms);
  EXPECT_EQ(recording.size(), after);
}

// Checks the speaker by ear, so to speak: output goes to the null sink, its monitor is the default
// source, and the recording shows what was really played. The muted phase comes first, so any
// sound in it can only be a failure to mute.
TEST_F(DesktopAudioTest, TheSpeakerPlaysToTheDefaultSinkAndSilenceWhileMuted) {
  // The microphone listens to what the null sink plays.
  ASSERT_TRUE(server.pactl({"set-default-sink", "dhnull"}));
  ASSERT_TRUE(server.pactl({"set-default-source", "dhnull.monitor"}));
  auto out = PulseAudioOutput::create({48000, 2});
  ASSERT_TRUE(out->isPlaying());
  unit = PulseAudio::remoteIOComponent()->newInstance();
  ASSERT_EQ(recording.attach(*unit), platform::kAudioNoErr);
  ASSERT_EQ(unit->start(), platform::kAudioNoErr);

  // Kept across calls of feed, so the sine continues where the last batch ended instead of jumping
  // back to its start.
  uint64_t toneFrame = 0;
  // Hands the speaker a 440 Hz tone, as much as it has room for (the server's own pace).
  auto feed = [&] {
    size_t frames = out->writableFrames();
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i, ++toneFrame) {
      // The peak of 12000 fits in 16 bits and gives an RMS of about 8485, well above the 2000
      // asked for below and far from the limit of 50 for silence.
      auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * toneFrame / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    out->write(pcm);
  };

  out->setMuted(true);
  ASSERT_TRUE(main.loop->runUntil(
      [&] {
        feed();
        // Half a second on both sides: 24000 frames at 48 kHz played and 8000 samples at 16 kHz
        // recorded, so the silence is judged on a real stretch of playback.
        return out->framesQueued() >= 24000 && recording.size() >= 8000;
      },
      60s));
  EXPECT_LT(Recording::rms(recording.samples(), 0), 50.0);

  out->setMuted(false);
  recording.clear();
  // The tone comes round through the sink's monitor: the last 100 ms recorded are loud.
  ASSERT_TRUE(main.loop->runUntil(
      [&] {
        feed();
        auto s = recording.samples();
        // The size check comes first because the subtraction is unsigned and would wrap around on
        // a shorter recording. 1600 samples are 100 ms at 16 kHz.
        return s.size() > 1600 && Recording::rms(s, s.size() - 1600) > 2000.0;
      },
      60s))
      << "recorded " << recording.size();
  EXPECT_EQ(out->route(), platform::AudioRoute::Speaker);
}

TEST_F(DesktopAudioTest, TheDesktopBackendHandsOutPulseAudioForTheEngine) {
  DH_USE_BACKEND(platform::Backend::kDesktop);
  auto out = platform::AudioOutput::create({48000, 2});
  // The factory returns the general output type, so the cast is what shows that the PulseAudio
  // class is behind it; it gives null for any other backend's output.
  auto pulse = std::dynamic_pointer_cast<PulseAudioOutput>(out);
  ASSERT_TRUE(pulse);
  EXPECT_TRUE(pulse->isPlaying());
  auto component = platform::Backend::factories().audioComponent();
  ASSERT_TRUE(component);
  auto d = component->description();
  EXPECT_EQ(d.componentSubType, remoteIO().componentSubType);
  // Compares the pointers: the backend must hand out the very same component object, not just one
  // with an equal description.
  EXPECT_EQ(component, PulseAudio::remoteIOComponent());
  // The choice of backend is not tied to the fixture, so it is set back to headless here for the
  // tests that follow in the same process.
  platform::Backend::select(platform::Backend::kHeadless);
}

}  // namespace
