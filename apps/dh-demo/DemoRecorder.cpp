/*
 * Encodes received pictures and sound into one WebM file through a GStreamer pipeline with two
 * application sources. The first video frame builds the pipeline and sets time zero; audio before
 * that leaves only its format behind. After that addVideo() and addAudio() push timestamped
 * buffers, and the video side also fills in silence when the sound falls behind. finish() ends
 * both streams, waits for the file and takes the pipeline down. One mutex covers the shared state,
 * so the two feeds may run on different threads; the methods ending in Locked expect it to be
 * held.
 */
#include "apps/dh-demo/DemoRecorder.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <vector>

#include "platform/gst/GstRuntime.h"
#include "platform/gst/MediaConversion.h"

namespace dhdemo {

namespace {

// Goes only into the caps. The buffers carry their own timestamps, so the real pace may differ.
constexpr int kFps = 30;
// A gap in the audio longer than this is filled with silence up to this far behind the video.
constexpr GstClockTime kAudioGap = 400 * GST_MSECOND;
constexpr GstClockTime kAudioBehind = 200 * GST_MSECOND;
// How long finishing may wait for the muxer to write the file's end.
constexpr GstClockTime kFinishLimit = 15 * GST_SECOND;

}  // namespace

bool DemoRecorder::available() {
  return platform::gst::ensureInitialized() &&
         platform::gst::hasElements({"appsrc", "videoconvert", "videoscale", "capsfilter", "vp8enc",
                                     "audioconvert", "audioresample", "opusenc", "webmmux", "queue",
                                     "filesink"});
}

DemoRecorder::DemoRecorder(std::string path) : path_(std::move(path)) {}

DemoRecorder::~DemoRecorder() { finish(); }

// When it fails after the pipeline was built, the pipeline stays in pipeline_ and finish()
// releases it.
bool DemoRecorder::startLocked(const platform::Image& first) {
  platform::gst::ensureInitialized();
  GError* err = nullptr;
  // Real-time VP8 settings: the recording must keep up with the stream it is given.
  std::string description =
      "appsrc name=video is-live=true format=time ! queue max-size-buffers=60 max-size-time=0 "
      "max-size-bytes=0 ! videoconvert ! videoscale ! capsfilter name=size ! vp8enc deadline=1 "
      "cpu-used=8 threads=2 target-bitrate=2000000 keyframe-max-dist=60 ! queue ! webmmux "
      "name=mux ! filesink name=file "
      "appsrc name=audio is-live=true format=time ! queue ! audioconvert ! audioresample ! "
      "opusenc ! queue ! mux.";
  pipeline_ = gst_parse_launch(description.c_str(), &err);
  // The parser can return a partly built pipeline together with an error, so both are released.
  if (err) {
    error_ = std::string("the recording pipeline could not be built: ") + err->message;
    g_error_free(err);
    if (pipeline_) gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    return false;
  }
  GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline_), "file");
  // Set as a property, not written into the description, so spaces or quotes in the path need no
  // escaping.
  g_object_set(file, "location", path_.c_str(), nullptr);
  gst_object_unref(file);
  recordedWidth_ = first.width();
  recordedHeight_ = first.height();
  GstElement* size = gst_bin_get_by_name(GST_BIN(pipeline_), "size");
  // Fixes the encoded size to the first frame's. Later frames of another size are scaled to it, so
  // the encoder sees no change in mid-file.
  GstCaps* sizeCaps =
      gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, recordedWidth_, "height", G_TYPE_INT,
                          recordedHeight_, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(size, "caps", sizeCaps, nullptr);
  gst_caps_unref(sizeCaps);
  gst_object_unref(size);

  videoSrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
  audioSrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "audio");
  GstCaps* videoCaps = platform::gst::capsForImage(first, kFps);
  gst_app_src_set_caps(GST_APP_SRC(videoSrc_), videoCaps);
  gst_caps_unref(videoCaps);
  videoWidth_ = first.width();
  videoHeight_ = first.height();
  // With no sound heard yet, the default format serves for the silence until addAudio() brings
  // another.
  if (!audioFormat_) audioFormat_ = platform::AudioOutputFormat{};
  GstCaps* audioCaps =
      platform::gst::capsForPcm16(audioFormat_->sampleRate, audioFormat_->channels);
  gst_app_src_set_caps(GST_APP_SRC(audioSrc_), audioCaps);
  gst_caps_unref(audioCaps);

  // Catches only an immediate failure; later errors arrive on the bus, where addVideo() and
  // finish() look for them.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error_ = busErrorLocked();
    if (error_.empty()) error_ = "the recording pipeline did not start";
    return false;
  }
  return true;
}

// Takes one waiting error without blocking. Popping also discards the other messages before it, so
// they do not pile up during a long recording.
std::string DemoRecorder::busErrorLocked() {
  if (!pipeline_) return {};
  GstBus* bus = gst_element_get_bus(pipeline_);
  GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (!msg) return {};
  GError* err = nullptr;
  gst_message_parse_error(msg, &err, nullptr);
  std::string text = err ? err->message : "error";
  if (err) g_error_free(err);
  gst_message_unref(msg);
  return text;
}

void DemoRecorder::addVideo(const platform::Image& frame, std::chrono::nanoseconds at) {
  std::lock_guard lock(mutex_);
  if (finished_ || failed_ || frame.isEmpty()) return;
  if (!pipeline_) {
    // The file's time starts with its first frame.
    base_ = at;
    if (!startLocked(frame)) {
      failed_ = true;
      return;
    }
  }
  GstClockTime pts = static_cast<GstClockTime>(std::max<int64_t>(0, (at - base_).count()));
  // Keeps timestamps strictly rising: a frame not later than the previous one is moved to one
  // nanosecond after it.
  if (videoFrames_ > 0 && pts <= lastVideo_) pts = lastVideo_ + 1;
  // The new caps must be set before the buffer they describe is pushed.
  if (frame.width() != videoWidth_ || frame.height() != videoHeight_) {
    GstCaps* caps = platform::gst::capsForImage(frame, kFps);
    gst_app_src_set_caps(GST_APP_SRC(videoSrc_), caps);
    gst_caps_unref(caps);
    videoWidth_ = frame.width();
    videoHeight_ = frame.height();
  }
  GstBuffer* buffer = platform::gst::bufferFromImage(frame, pts, GST_CLOCK_TIME_NONE);
  if (!buffer) return;
  // The source takes over the buffer, so it is not released here.
  gst_app_src_push_buffer(GST_APP_SRC(videoSrc_), buffer);
  lastVideo_ = pts;
  ++videoFrames_;
  // A stream without audio (or one that stopped) must not hold the muxer back.
  if (pts > audioEnd_ + kAudioGap) fillSilenceLocked(pts - kAudioBehind);
  // After an error failed_ turns later calls away, and finish() does not wait for an end that may
  // never come.
  std::string error = busErrorLocked();
  if (!error.empty()) {
    error_ = error;
    failed_ = true;
  }
}

void DemoRecorder::fillSilenceLocked(GstClockTime until) {
  const int rate = audioFormat_->sampleRate;
  const int channels = audioFormat_->channels;
  if (until <= audioEnd_) return;
  // A gap of 300 ms at 48000 Hz gives 14400 frames, or 28800 samples in stereo. This silence is
  // not added to audioFrames_, so the summary counts received sound only.
  uint64_t frames = gst_util_uint64_scale(until - audioEnd_, rate, GST_SECOND);
  std::vector<int16_t> silence(static_cast<size_t>(frames) * channels, 0);
  pushAudioLocked(silence, rate, channels, audioEnd_);
}

void DemoRecorder::pushAudioLocked(std::span<const int16_t> samples, int rate, int channels,
                                   GstClockTime pts) {
  if (samples.empty()) return;
  uint64_t frames = samples.size() / static_cast<size_t>(channels);
  GstBuffer* buffer =
      gst_buffer_new_allocate(nullptr, frames * channels * sizeof(int16_t), nullptr);
  // Copies the samples, so the caller may reuse its memory at once.
  gst_buffer_fill(buffer, 0, samples.data(), frames * channels * sizeof(int16_t));
  GstClockTime duration = gst_util_uint64_scale(frames, GST_SECOND, rate);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  gst_app_src_push_buffer(GST_APP_SRC(audioSrc_), buffer);
  // This end time is what later calls measure gaps and overlaps from.
  audioEnd_ = pts + duration;
}

void DemoRecorder::addAudio(std::span<const int16_t> samples,
                            const platform::AudioOutputFormat& format,
                            std::chrono::nanoseconds at) {
  std::lock_guard lock(mutex_);
  if (finished_ || failed_ || format.channels <= 0 || format.sampleRate <= 0) return;
  if (!pipeline_) {
    // Audio before the first frame: the recording starts with the video.
    audioFormat_ = format;
    return;
  }
  // audioFormat_ holds a value by now, since startLocked() fills it in when no audio came first.
  if (format != *audioFormat_) {
    GstCaps* caps = platform::gst::capsForPcm16(format.sampleRate, format.channels);
    gst_app_src_set_caps(GST_APP_SRC(audioSrc_), caps);
    gst_caps_unref(caps);
    audioFormat_ = format;
  }
  // Sound stamped before the first frame has no place in the file.
  if (at < base_) return;
  // With audio ended at 2.0 s, a block arriving at 2.3 s is placed at 2.0 s and one arriving at
  // 2.5 s stays there. One arriving at 1.5 s loses its first 0.5 s, or is dropped if it is no
  // longer than that.
  GstClockTime arrived = static_cast<GstClockTime>((at - base_).count());
  // Audio plays on from where it ended; only a real gap moves it to its arrival.
  GstClockTime pts = arrived > audioEnd_ + kAudioGap ? arrived : audioEnd_;
  if (arrived + kAudioGap < audioEnd_) {
    // Silence already filled this stretch in: drop what overlaps it.
    uint64_t overlap = gst_util_uint64_scale(audioEnd_ - arrived, format.sampleRate, GST_SECOND);
    // Skips whole frames, so the channels stay in step.
    size_t skip = static_cast<size_t>(overlap) * format.channels;
    if (skip >= samples.size()) return;
    samples = samples.subspan(skip);
  }
  pushAudioLocked(samples, format.sampleRate, format.channels, pts);
  audioFrames_ += samples.size() / static_cast<size_t>(format.channels);
}

DemoRecorder::Summary DemoRecorder::finish() {
  std::lock_guard lock(mutex_);
  // Later calls get the stored result, so an explicit finish() followed by the destructor takes
  // the pipeline down once.
  if (summary_) return *summary_;
  finished_ = true;
  Summary s;
  s.videoFrames = videoFrames_;
  s.width = recordedWidth_;
  s.height = recordedHeight_;
  s.seconds = static_cast<double>(lastVideo_) / GST_SECOND;
  if (audioFormat_ && audioFormat_->sampleRate > 0) {
    s.audioSeconds = static_cast<double>(audioFrames_) / audioFormat_->sampleRate;
  }
  if (!pipeline_) {
    s.error = error_.empty() ? "no remote video arrived" : error_;
  } else {
    if (!failed_) {
      // Both sources have to end, because the muxer completes the file only when each of its
      // inputs has.
      gst_app_src_end_of_stream(GST_APP_SRC(videoSrc_));
      gst_app_src_end_of_stream(GST_APP_SRC(audioSrc_));
      GstBus* bus = gst_element_get_bus(pipeline_);
      GstMessage* msg = gst_bus_timed_pop_filtered(
          bus, kFinishLimit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      gst_object_unref(bus);
      if (!msg) {
        error_ = "the file was not complete within 15 seconds";
      } else {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* err = nullptr;
          gst_message_parse_error(msg, &err, nullptr);
          error_ = err ? err->message : "error";
          if (err) g_error_free(err);
        }
        gst_message_unref(msg);
      }
    }
    // An element must be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(videoSrc_);
    gst_object_unref(audioSrc_);
    gst_object_unref(pipeline_);
    videoSrc_ = audioSrc_ = nullptr;
    pipeline_ = nullptr;
    // error_ may also come from an earlier addVideo(), so a file cut short is reported as not
    // written even if part of it is on disk.
    s.written = error_.empty();
    s.error = error_;
  }
  summary_ = s;
  return s;
}

}  // namespace dhdemo
