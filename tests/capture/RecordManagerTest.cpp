// The recorder is process-wide and reads the microphone permission once, so every scenario
// runs in a fresh child process (a gtest death test in "threadsafe" style re-executes the
// binary) and reports its own expectations from there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "core/capture/DHRecordManager.h"
#include "platform/AppInfo.h"
#include "platform/AudioSession.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessAudio.h"
#include "testsupport/LogCapture.h"

#if defined(__SANITIZE_THREAD__)
// The scenarios end their child process with _Exit, which skips the sanitizer's exit status;
// stopping at the first report makes a race fail the scenario.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

namespace {

using platform::AuthorizationStatus;
using platform::headless::HeadlessAudio;
using tavelin::DHRecordManager;

constexpr uint32_t kFrames = 256;

// Runs `scenario` in a fresh process; the test fails when any expectation there failed, and
// the child's failures are shown through its standard error.
template <typename F>
void inFreshProcess(F scenario) {
  // For debugging one scenario: run it in this process (with a filter selecting one test).
  if (std::getenv("DH_RECORD_IN_PROCESS")) return scenario();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          scenario();
        }
        int failed = 0;
        for (int i = 0; i < results.size(); ++i) {
          const auto& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          ++failed;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                       r.message());
        }
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void setMicrophone(AuthorizationStatus status) {
  auto info = std::make_shared<platform::HeadlessAppInfo>();
  info->setAuthorizationStatus(platform::CaptureMediaType::Audio, status);
  platform::AppInfo::setShared(info);
  platform::headless::HeadlessMicrophone mic;
  mic.framesPerCallback = kFrames;
  HeadlessAudio::setMicrophone(mic);
}

// Collects batches from the audio thread.
struct Batches : tavelin::DHRecordManagerDelegate {
  void onRecordCallback(std::vector<uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(std::move(data));
    changed.notify_all();
  }
  // Waits (a safety limit, not a timing) until at least `n` batches arrived.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> got;
};

std::vector<std::string> recordLines(const testsupport::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    if (l.find("-Record-") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(RecordManagerTest, ConcurrentFirstCallsCreateOneInstanceAndLogInitOnce) {
  inFreshProcess([] {
    setMicrophone(AuthorizationStatus::Authorized);
    testsupport::LogCapture logs;
    std::latch go(2);
    std::shared_ptr<DHRecordManager> a, b;
    std::thread t1([&] {
      go.arrive_and_wait();
      a = DHRecordManager::sharedInstance();
    });
    std::thread t2([&] {
      go.arrive_and_wait();
      b = DHRecordManager::sharedInstance();
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(logs.count("KORVU-DH-LOG-Record-init"), 1u);
    EXPECT_EQ(HeadlessAudio::unitsCreated(), 1);
  });
}

TEST(RecordManagerTest, BatchesOf256FramesArriveAs512BytesOfTheTone) {
  inFreshProcess([] {
    setMicrophone(AuthorizationStatus::Authorized);
    auto batches = std::make_shared<Batches>();
    auto recorder = DHRecordManager::sharedInstance();
    recorder->setDelegate(batches);
    testsupport::LogCapture logs;
    recorder->startRecorder();
    EXPECT_TRUE(recorder->recording());
    ASSERT_TRUE(batches->waitFor(3));
    recorder->stopRecorder();
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(HeadlessAudio::runningUnits(), 0);
    EXPECT_EQ(recordLines(logs),
              (std::vector<std::string>{"KORVU-DH-LOG-Record-start", "KORVU-DH-LOG-Record-stop"}));

    // Batch k holds frames 256k .. 256k+255 of the tone, as 16-bit native-order samples.
    for (size_t k = 0; k < 3; ++k) {
      const auto& batch = batches->got[k];
      ASSERT_EQ(batch.size(), 512u);
      std::vector<int16_t> samples(kFrames);
      std::memcpy(samples.data(), batch.data(), batch.size());
      for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(samples[i], HeadlessAudio::toneSample(k * kFrames + i, 16000.0))
            << "batch " << k << " frame " << i;
      }
    }
    // Stopped means stopped: the unit's thread has ended, so nothing more can arrive.
    const size_t after = batches->count();
    EXPECT_EQ(HeadlessAudio::runningUnits(), 0);
    EXPECT_EQ(batches->count(), after);
  });
}

TEST(RecordManagerTest, DeniedMicrophoneCreatesNoUnitAndOnlyLogs) {
  inFreshProcess([] {
    setMicrophone(AuthorizationStatus::Denied);
    testsupport::LogCapture logs;
    auto batches = std::make_shared<Batches>();
    auto recorder = DHRecordManager::sharedInstance();
    recorder->setDelegate(batches);
    recorder->startRecorder();
    EXPECT_TRUE(recorder->recording());
    recorder->stopRecorder();
    EXPECT_FALSE(recorder->recording());
    // The unit's calls are harmless without a unit.
    recorder->initPlayCallback();
    recorder->initBuffer();
    EXPECT_EQ(recordLines(logs),
              (std::vector<std::string>{
                  "KORVU-DH-LOG-Record-init", "KORVU-DH-LOG-Record-start",
                  "KORVU-DH-ERROR-Record-start error with recording: 0 or access: 0",
                  "KORVU-DH-LOG-Record-stop",
                  "KORVU-DH-ERROR-Record-stop error with recording: 1 or access: 0"}));
    // No unit exists, so no batch can ever be delivered.
    EXPECT_EQ(HeadlessAudio::unitsCreated(), 0);
    EXPECT_EQ(batches->count(), 0u);
  });
}

TEST(RecordManagerTest, SecondStartLogsTheErrorAndLeavesTheUnitRunning) {
  inFreshProcess([] {
    setMicrophone(AuthorizationStatus::Authorized);
    auto recorder = DHRecordManager::sharedInstance();
    testsupport::LogCapture logs;
    recorder->startRecorder();
    recorder->startRecorder();
    EXPECT_EQ(HeadlessAudio::runningUnits(), 1);
    EXPECT_TRUE(recorder->recording());
    recorder->stopRecorder();
    recorder->stopRecorder();
    EXPECT_EQ(recordLines(logs),
              (std::vector<std::string>{
                  "KORVU-DH-LOG-Record-start", "KORVU-DH-LOG-Record-start",
                  "KORVU-DH-ERROR-Record-start error with recording: 1 or access: 1",
                  "KORVU-DH-LOG-Record-stop", "KORVU-DH-LOG-Record-stop",
                  "KORVU-DH-ERROR-Record-stop error with recording: 0 or access: 1"}));
    EXPECT_EQ(HeadlessAudio::runningUnits(), 0);
  });
}

TEST(RecordManagerTest, DestroyStopsOnlyWhenRecordingAndTheUnitRemains) {
  inFreshProcess([] {
    setMicrophone(AuthorizationStatus::Authorized);
    auto batches = std::make_shared<Batches>();
    auto recorder = DHRecordManager::sharedInstance();
    recorder->setDelegate(batches);
    testsupport::LogCapture logs;

    recorder->destroy();  // not recording: nothing
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(recorder->recording());

    recorder->startRecorder();
    ASSERT_TRUE(batches->waitFor(1));
    logs.clear();
    recorder->destroy();  // recording: stops
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"KORVU-DH-LOG-Record-stop"}));
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(HeadlessAudio::runningUnits(), 0);

    // The same unit starts again.
    const size_t before = batches->count();
    recorder->startRecorder();
    ASSERT_TRUE(batches->waitFor(before + 1));
    recorder->destroy();
    EXPECT_EQ(HeadlessAudio::unitsCreated(), 1);
  });
}

TEST(RecordManagerTest, AudioSessionAndPlayback) {
  inFreshProcess([] {
    setMicrophone(AuthorizationStatus::Authorized);
    auto recorder = DHRecordManager::sharedInstance();
    recorder->initAudioSession();
    auto session = platform::AudioSession::sharedInstance();
    EXPECT_EQ(session->category(), platform::AudioSessionCategory::PlayAndRecord);
    EXPECT_EQ(session->preferredSampleRate(), 16000.0);
    EXPECT_EQ(session->preferredInputNumberOfChannels(), 1);
    EXPECT_EQ(session->preferredIOBufferDuration(), 0.008);

    // With the play callback the microphone is rendered into the speaker's buffers.
    auto batches = std::make_shared<Batches>();
    recorder->setDelegate(batches);
    recorder->initPlayCallback();
    recorder->startRecorder();
    ASSERT_TRUE(batches->waitFor(2));
    recorder->stopRecorder();
    EXPECT_GT(HeadlessAudio::speakerFrames(), 0u);
  });
}

}  // namespace
