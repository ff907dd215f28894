#include "core/capture/DHRecordManager.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/util/DHLogger.h"
#include "core/util/DHUtilTool.h"
#include "platform/AudioSession.h"

namespace tavelin {
namespace {

using platform::AudioUnitScope;

constexpr uint32_t kInputBus = 1;   // the microphone
constexpr uint32_t kOutputBus = 0;  // the speaker

// Process-wide state; created once and never freed, because the unit's thread may still call
// in while the process exits.
std::atomic<bool> gRecordAccess{false};
// The unit that the callbacks render from. Units are never disposed: each one created stays
// in gUnits, so the raw pointer read on the audio thread is always valid.
std::atomic<platform::AudioUnit*> gAudioUnit{nullptr};
auto& gUnits = *new std::vector<std::shared_ptr<platform::AudioUnit>>();

// Audio thread only. The scratch buffer is static, sized for the largest batch a 16-bit frame
// count allows, so a callback never allocates it.
constexpr size_t kMaxBatchBytes = size_t{UINT16_MAX} * 2;
alignas(16) uint8_t gScratch[kMaxBatchBytes];
platform::AudioBufferList gBuffList;

platform::AudioUnit* unit() { return gAudioUnit.load(std::memory_order_acquire); }

}  // namespace

std::shared_ptr<DHRecordManager> DHRecordManager::sharedInstance() {
  static std::shared_ptr<DHRecordManager>* const sharedInstace = [] {
    auto* holder = new std::shared_ptr<DHRecordManager>(new DHRecordManager());
    gRecordAccess.store(DHUtilTool::isAccess("AUDIO"));
    DHLogger::log("Record-init");
    if (gRecordAccess.load()) (*holder)->initRemoteIO();
    return holder;
  }();
  return *sharedInstace;
}

platform::AudioStreamBasicDescription DHRecordManager::recordFormat() {
  platform::AudioStreamBasicDescription f;
  f.mSampleRate = 16000.0;
  f.mFormatID = platform::kAudioFormatLinearPCM;
  f.mFormatFlags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 2;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 2;
  f.mChannelsPerFrame = 1;
  f.mBitsPerChannel = 16;
  return f;
}

void DHRecordManager::initRemoteIO() {
  initAudioComponent();
  initBuffer();
  initFormat();
  initAudioProperty();
  initRecordeCallback();
}

// Platform results of the init steps are not checked: a unit that refuses a setting simply
// records less, which the delegate sees.
void DHRecordManager::initAudioComponent() {
  platform::AudioComponentDescription desc;
  desc.componentType = platform::kAudioUnitType_Output;
  desc.componentSubType = platform::kAudioUnitSubType_RemoteIO;
  desc.componentManufacturer = platform::kAudioUnitManufacturer_Apple;
  desc.componentFlags = 0;
  desc.componentFlagsMask = 0;
  auto component = platform::AudioComponent::findNext(nullptr, desc);
  if (!component) return;
  auto created = component->newInstance();
  if (!created) return;
  gUnits.push_back(created);
  gAudioUnit.store(created.get(), std::memory_order_release);
}

void DHRecordManager::initBuffer() {
  if (auto* u = unit()) u->setShouldAllocateBuffer(AudioUnitScope::Output, kInputBus, 0);
}

void DHRecordManager::initFormat() {
  auto* u = unit();
  if (!u) return;
  const auto format = recordFormat();
  u->setStreamFormat(AudioUnitScope::Output, kInputBus, format);
  u->setStreamFormat(AudioUnitScope::Input, kOutputBus, format);
}

void DHRecordManager::initAudioProperty() {
  if (auto* u = unit()) u->setEnableIO(AudioUnitScope::Input, kInputBus, 1);
}

void DHRecordManager::initRecordeCallback() {
  if (auto* u = unit()) {
    u->setInputCallback(AudioUnitScope::Global, kInputBus, &DHRecordManager::RecordCallback, this);
  }
}

void DHRecordManager::initPlayCallback() {
  if (auto* u = unit()) {
    u->setRenderCallback(AudioUnitScope::Global, kOutputBus, &DHRecordManager::PlayCallback, this);
  }
}

void DHRecordManager::initAudioSession() {
  auto session = platform::AudioSession::sharedInstance();
  session->setCategory(platform::AudioSessionCategory::PlayAndRecord);
  session->setPreferredSampleRate(16000.0);
  session->setPreferredInputNumberOfChannels(1);
  session->setPreferredIOBufferDuration(0.008);
}

platform::OSStatus DHRecordManager::RecordCallback(
    void* inRefCon, platform::AudioUnitRenderActionFlags* ioActionFlags,
    const platform::AudioTimeStamp* inTimeStamp, uint32_t inBusNumber, uint32_t inNumberFrames,
    platform::AudioBufferList* /*ioData: the callback renders itself*/) {
  auto* self = static_cast<DHRecordManager*>(inRefCon);
  const uint32_t bytes = uint32_t{static_cast<uint16_t>(inNumberFrames)} * 2;
  std::memset(gScratch, 0, bytes);
  gBuffList.mNumberBuffers = 1;
  gBuffList.mBuffers[0].mNumberChannels = 1;
  gBuffList.mBuffers[0].mDataByteSize = bytes;
  gBuffList.mBuffers[0].mData = gScratch;
  if (auto* u = unit()) {
    u->render(ioActionFlags, inTimeStamp, inBusNumber, inNumberFrames, &gBuffList);
  }
  // The one copy: the bytes the render left, which the delegate may keep.
  const auto& rendered = gBuffList.mBuffers[0];
  const auto* from = static_cast<const uint8_t*>(rendered.mData);
  size_t size = rendered.mDataByteSize;
  if (from == gScratch) size = std::min<size_t>(size, bytes);
  if (!from) size = 0;
  if (auto delegate = self->delegate_.load().lock()) {
    delegate->onRecordCallback(std::vector<uint8_t>(from, from + size));
  }
  return platform::kAudioNoErr;
}

platform::OSStatus DHRecordManager::PlayCallback(
    void* /*inRefCon*/, platform::AudioUnitRenderActionFlags* ioActionFlags,
    const platform::AudioTimeStamp* inTimeStamp, uint32_t /*inBusNumber*/, uint32_t inNumberFrames,
    platform::AudioBufferList* ioData) {
  if (auto* u = unit()) u->render(ioActionFlags, inTimeStamp, kInputBus, inNumberFrames, ioData);
  return platform::kAudioNoErr;
}

void DHRecordManager::startRecorder() {
  DHLogger::log("Record-start");
  const bool access = gRecordAccess.load();
  if (recording_.load() || !access) {
    DHLogger::error("Record-start error with recording: %d or access: %d",
                    recording_.load() ? 1 : 0, access ? 1 : 0);
  }
  recording_.store(true);
  if (auto* u = unit()) u->start();
}

void DHRecordManager::stopRecorder() {
  DHLogger::log("Record-stop");
  const bool access = gRecordAccess.load();
  if (!recording_.load() || !access) {
    DHLogger::error("Record-stop error with recording: %d or access: %d", recording_.load() ? 1 : 0,
                    access ? 1 : 0);
  }
  if (auto* u = unit()) u->stop();
  recording_.store(false);
}

void DHRecordManager::destroy() {
  if (recording_.load()) {
    stopRecorder();
    recording_.store(false);
  }
}

}  // namespace tavelin
