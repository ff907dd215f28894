/*
 * Turns camera capabilities into selectable formats and runs a GStreamer pipeline that delivers
 * BGRA frames to a handler. The chosen format and frame durations become the caps text that
 * startStreaming() puts on the source. Two mutexes divide the work: streamMutex_ serialises
 * starting and stopping, while mutex_ guards the settings and is released before a pipeline is
 * stopped. The token from startStreaming() ties a later stopStreaming() to that particular stream.
 */
#include "platform/desktop/GstCameraDevice.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "platform/gst/GstRuntime.h"
#include "platform/gst/MediaConversion.h"

namespace platform::desktop {

namespace {

// The frame-rate range of the fractions [lowN/lowD, highN/highD]; rates below 1 fps count as 1.
FrameRateRange rangeOf(int lowN, int lowD, int highN, int highD) {
  // A camera may give 0/1 as its lowest rate, which has no finite duration. A range from 0/1 to
  // 30/1 therefore becomes 1 to 30 fps, with durations from 1/30 s to 1 s.
  if (lowN <= 0 || lowD <= 0 || static_cast<double>(lowN) / lowD < 1.0) {
    lowN = 1;
    lowD = 1;
  }
  FrameRateRange range;
  range.minFrameRate = static_cast<double>(lowN) / lowD;
  range.maxFrameRate = static_cast<double>(highN) / highD;
  // Durations are the rates turned upside down, so the highest rate gives the shortest one:
  // 30000/1001 fps becomes 1001/30000 s.
  range.minFrameDuration = MediaTime::make(highD, highN);
  range.maxFrameDuration = MediaTime::make(lowD, lowN);
  return range;
}

// Collects ranges from a single fraction, a fraction range or a list, calling itself for list
// entries. A single rate becomes a range with equal ends. A missing value, another type or a top
// rate that is not positive adds nothing.
void addRates(const GValue* value, std::vector<FrameRateRange>& out) {
  if (!value) return;
  if (GST_VALUE_HOLDS_FRACTION(value)) {
    int n = gst_value_get_fraction_numerator(value);
    int d = gst_value_get_fraction_denominator(value);
    if (n > 0 && d > 0) out.push_back(rangeOf(n, d, n, d));
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(value)) {
    const GValue* low = gst_value_get_fraction_range_min(value);
    const GValue* high = gst_value_get_fraction_range_max(value);
    int hn = gst_value_get_fraction_numerator(high);
    int hd = gst_value_get_fraction_denominator(high);
    if (hn > 0 && hd > 0) {
      out.push_back(rangeOf(gst_value_get_fraction_numerator(low),
                            gst_value_get_fraction_denominator(low), hn, hd));
    }
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      addRates(gst_value_list_get_value(value, i), out);
    }
  }
}

std::string fraction(const MediaTime& duration) {
  // A duration of value/timescale seconds is a rate of timescale/value frames per second.
  return std::to_string(duration.timescale) + "/" + std::to_string(duration.value);
}

}  // namespace

// One running capture pipeline and the handler its frames go to.
struct GstCameraDevice::Stream {
  Stream(const std::string& name, FrameHandler handler)
      : runner("camera"), name(name), handler(std::move(handler)) {}
  gst::GstPipelineRunner runner;
  const std::string name;
  const FrameHandler handler;

  // Runs on the pipeline's streaming thread, so the handler must not wait for that thread to stop.
  // A missing or unreadable sample is skipped with GST_FLOW_OK, because an error result would end
  // the stream.
  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Stream*>(data);
    gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    auto image = gst::imageFromSample(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!image) return GST_FLOW_OK;
    auto pixels = PixelBuffer::create(kPixelFormat32BGRA, image->width(), image->height(),
                                      image->stride(), image->buffer());
    // A buffer without a timestamp is still delivered, with an invalid time. GStreamer counts in
    // nanoseconds, hence the timescale: 1.5 s is 1500000000/1000000000.
    MediaTime pts = MediaTime::invalid();
    if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
      pts = MediaTime::make(static_cast<int64_t>(GST_BUFFER_PTS(buffer)), 1000000000);
    }
    self->handler(SampleBuffer::create(std::move(pixels), pts), false);
    return GST_FLOW_OK;
  }
};

std::shared_ptr<GstCameraDevice> GstCameraDevice::fromLaunch(std::string uniqueID, std::string name,
                                                             CaptureDevicePosition position,
                                                             Formats formats, std::string launch) {
  // The description is parsed anew at each call, because the probe in inputError() and each stream
  // need an element of their own. The text is captured by value, so the maker does not depend on
  // the caller's string.
  SourceMaker make = [launch]() -> void* {
    if (!gst::ensureInitialized()) return nullptr;
    GError* error = nullptr;
    // TRUE gives the bin ghost pads for its unlinked pads, which lets it be linked like a single
    // element.
    GstElement* element = gst_parse_bin_from_description(launch.c_str(), TRUE, &error);
    if (!element) {
      std::fprintf(stderr, "desktop camera: cannot make \"%s\": %s\n", launch.c_str(),
                   error ? error->message : "unknown reason");
    }
    // The parser can return a bin and still report a recoverable error, so the error is freed on
    // this path too.
    g_clear_error(&error);
    return element;
  };
  return std::make_shared<GstCameraDevice>(std::move(uniqueID), std::move(name), position,
                                           std::move(formats), std::move(make));
}

// Merges structures by size and kind: raw 640x480 at 30/1 and raw 640x480 at 15/1 become one
// format with two ranges, while JPEG at 640x480 stays a separate format. Text that does not parse
// gives an empty list.
GstCameraDevice::Formats GstCameraDevice::formatsFromCaps(const std::string& capsText) {
  Formats out;
  if (!gst::ensureInitialized()) return out;
  gst::CapsPtr caps(gst_caps_from_string(capsText.c_str()));
  if (!caps) return out;
  // (jpeg, width, height) -> the ranges, in order of first appearance.
  std::vector<std::tuple<bool, int, int>> order;
  // The map sorts by key, so `order` separately remembers which combination came first.
  std::map<std::tuple<bool, int, int>, std::vector<FrameRateRange>> ranges;
  for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), i);
    const bool jpeg = gst_structure_has_name(s, "image/jpeg");
    if (!jpeg && !gst_structure_has_name(s, "video/x-raw")) continue;
    int width = 0, height = 0;
    // Sizes given as ranges belong to sources that scale; a camera lists its sizes.
    if (!gst_structure_get_int(s, "width", &width) ||
        !gst_structure_get_int(s, "height", &height) || width <= 0 || height <= 0) {
      continue;
    }
    auto key = std::make_tuple(jpeg, width, height);
    // This test has to come before ranges[key], which inserts the key.
    if (!ranges.count(key)) order.push_back(key);
    auto& list = ranges[key];
    std::vector<FrameRateRange> found;
    addRates(gst_structure_get_value(s, "framerate"), found);
    for (const auto& r : found) {
      bool known = std::any_of(list.begin(), list.end(), [&](const FrameRateRange& k) {
        return k.minFrameDuration == r.minFrameDuration && k.maxFrameDuration == r.maxFrameDuration;
      });
      if (!known) list.push_back(r);
    }
  }
  for (const auto& key : order) {
    auto [jpeg, width, height] = key;
    // A size without a usable frame rate still becomes a format, with no ranges.
    out.push_back(std::make_shared<const CaptureDeviceFormat>(
        VideoDimensions{width, height}, ranges[key],
        jpeg ? kMediaSubTypeJpeg : kPixelFormat420YpCbCr8BiPlanarVideoRange));
  }
  return out;
}

namespace {

// The durations a format starts with: its fastest rate, up to the slowest of that range.
std::pair<MediaTime, MediaTime> defaultDurations(const CaptureDeviceFormat* format) {
  // Example: with the ranges 15 to 15 and 5 to 30 fps, the second has the highest rate and gives
  // 1/30 s and 1/5 s. Without ranges both durations are default-constructed.
  if (!format || format->videoSupportedFrameRateRanges().empty()) return {};
  const auto& ranges = format->videoSupportedFrameRateRanges();
  const auto fastest = std::max_element(ranges.begin(), ranges.end(), [](auto& a, auto& b) {
    return a.maxFrameRate < b.maxFrameRate;
  });
  return {fastest->minFrameDuration, fastest->maxFrameDuration};
}

}  // namespace

GstCameraDevice::GstCameraDevice(std::string uniqueID, std::string name,
                                 CaptureDevicePosition position, Formats formats,
                                 SourceMaker makeSource)
    : uniqueID_(std::move(uniqueID)),
      name_(std::move(name)),
      position_(position),
      formats_(std::move(formats)),
      makeSource_(std::move(makeSource)) {
  // The first listed format is active until setActiveFormat() picks another, so the order of
  // `formats` matters.
  activeFormat_ = formats_.empty() ? nullptr : formats_.front();
  std::tie(minFrameDuration_, maxFrameDuration_) = defaultDurations(activeFormat_.get());
}

GstCameraDevice::~GstCameraDevice() {
  // The stream is moved out under mutex_ but stopped after its release. Stopping waits for the
  // streaming thread, whose handler may be in a getter that needs mutex_.
  std::lock_guard<std::mutex> streaming(streamMutex_);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream = std::move(stream_);
  }
  if (stream) stream->runner.stop();
}

std::shared_ptr<const CaptureDeviceFormat> GstCameraDevice::activeFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeFormat_;
}

MediaTime GstCameraDevice::activeVideoMinFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return minFrameDuration_;
}

MediaTime GstCameraDevice::activeVideoMaxFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxFrameDuration_;
}

bool GstCameraDevice::lockForConfiguration(CameraError*) {
  // GStreamer negotiates the format when the stream starts: nothing is taken from the camera
  // here, so the lock cannot fail.
  std::lock_guard<std::mutex> lock(mutex_);
  // Just a flag that the setters check; mutex_ is not held between lock and unlock.
  locked_ = true;
  return true;
}

void GstCameraDevice::unlockForConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = false;
}

bool GstCameraDevice::isLockedForConfiguration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

bool GstCameraDevice::setActiveFormat(std::shared_ptr<const CaptureDeviceFormat> format) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !format) return false;
  // Formats are compared by pointer, so the argument must be an object from formats(); an equal
  // copy is refused.
  if (std::find(formats_.begin(), formats_.end(), format) == formats_.end()) return false;
  activeFormat_ = std::move(format);
  // Changing the format resets both durations, so callers have to set the format first and the
  // rates afterwards.
  std::tie(minFrameDuration_, maxFrameDuration_) = defaultDurations(activeFormat_.get());
  return true;
}

bool GstCameraDevice::setActiveVideoMinFrameDuration(MediaTime duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !activeFormat_ || !activeFormat_->supportsFrameDuration(duration)) return false;
  minFrameDuration_ = duration;
  // Keeps the minimum at or below the maximum: with 1/30 s and 1/15 s set, a new minimum of 1/10 s
  // moves the maximum to 1/10 s as well.
  if (maxFrameDuration_.isValid() && maxFrameDuration_.compare(duration) < 0) {
    maxFrameDuration_ = duration;
  }
  return true;
}

bool GstCameraDevice::setActiveVideoMaxFrameDuration(MediaTime duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !activeFormat_ || !activeFormat_->supportsFrameDuration(duration)) return false;
  maxFrameDuration_ = duration;
  // The mirror case: a maximum shorter than the minimum pulls the minimum down with it.
  if (minFrameDuration_.isValid() && minFrameDuration_.compare(duration) > 0) {
    minFrameDuration_ = duration;
  }
  return true;
}

std::string GstCameraDevice::sourceCaps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sourceCapsLocked();
}

// The caller must hold mutex_. It is not recursive, so startStreaming(), which already holds it,
// calls this and not sourceCaps().
std::string GstCameraDevice::sourceCapsLocked() const {
  if (!activeFormat_) return {};
  const auto size = activeFormat_->dimensions();
  std::string caps =
      activeFormat_->mediaSubType() == kMediaSubTypeJpeg ? "image/jpeg" : "video/x-raw";
  caps += ",width=" + std::to_string(size.width) + ",height=" + std::to_string(size.height);
  // Raw 640x480 with durations 1/30 s and 1/5 s gives
  // "video/x-raw,width=640,height=480,framerate=[5/1,30/1]". Equal durations give the single value
  // 30/1, since a GStreamer range needs a low end below its high end. Without a valid minimum the
  // rate is left open.
  if (minFrameDuration_.isValid() && minFrameDuration_.value > 0) {
    std::string low = "1/1";
    if (maxFrameDuration_.isValid() && maxFrameDuration_.value > 0 &&
        maxFrameDuration_.compare(minFrameDuration_) >= 0) {
      low = fraction(maxFrameDuration_);
    }
    std::string high = fraction(minFrameDuration_);
    caps += low == high ? ",framerate=" + high : ",framerate=[" + low + "," + high + "]";
  }
  return caps;
}

// Opens a throwaway source and closes it again, leaving any running stream alone. nullopt means
// that it opened.
std::optional<std::string> GstCameraDevice::inputError() const {
  if (!gst::ensureInitialized()) return std::string("GStreamer could not be initialised");
  auto* source = static_cast<GstElement*>(makeSource_ ? makeSource_() : nullptr);
  if (!source) return "cannot make a GStreamer source for " + name_;
  // Opening the source (READY) finds a camera that is busy or gone.
  GstElement* probe = gst_pipeline_new("camera-probe");
  // The bin takes over the floating source, so releasing the probe releases the source too.
  gst_bin_add(GST_BIN(probe), source);
  std::optional<std::string> problem;
  if (gst_element_set_state(probe, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    problem = "cannot open " + name_;
    GstBus* bus = gst_element_get_bus(probe);
    // The state change reports only that it failed; the reason arrives as an error message on the
    // bus, taken here without waiting.
    if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      if (err && err->message) *problem += std::string(": ") + err->message;
      g_clear_error(&err);
      gst_message_unref(msg);
    }
    gst_object_unref(bus);
  }
  // GStreamer elements must be back in the NULL state before their last reference goes.
  gst_element_set_state(probe, GST_STATE_NULL);
  gst_object_unref(probe);
  return problem;
}

// Replaces any running stream. A token is returned even if the camera cannot start; failures are
// only written to standard error.
uint64_t GstCameraDevice::startStreaming(FrameHandler handler) {
  std::lock_guard<std::mutex> streaming(streamMutex_);
  std::shared_ptr<Stream> previous;
  std::string caps;
  bool jpeg = false;
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(stream_);
    caps = sourceCapsLocked();
    jpeg = activeFormat_ && activeFormat_->mediaSubType() == kMediaSubTypeJpeg;
    // The new number makes earlier tokens stale at once, so a late stopStreaming() from a previous
    // user cannot end this stream.
    token = ++token_;
  }
  // The old pipeline lets go of the camera before a new source is made, since a device may refuse
  // a second user. mutex_ is free again, so a handler still running can finish.
  if (previous) previous->runner.stop();
  if (!gst::ensureInitialized()) return token;

  auto stream = std::make_shared<Stream>(name_, std::move(handler));
  GstElement* pipeline = stream->runner.pipeline();
  auto* source = static_cast<GstElement*>(makeSource_ ? makeSource_() : nullptr);
  GstElement* filter = gst::makeElement("capsfilter");
  GstElement* decoder = jpeg ? gst::makeElement("jpegdec") : nullptr;
  GstElement* convert = gst::makeElement("videoconvert");
  GstElement* bgra = gst::makeElement("capsfilter");
  GstElement* sink = gst::makeElement("appsink");
  if (!source || !filter || (jpeg && !decoder) || !convert || !bgra || !sink) {
    std::fprintf(stderr, "desktop camera %s: the capture pipeline cannot be built\n",
                 name_.c_str());
    for (GstElement* e : {source, filter, decoder, convert, bgra, sink}) {
      // These elements are in no bin yet and still floating; taking the reference and dropping it
      // frees them.
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return token;
  }
  if (!caps.empty()) {
    gst::CapsPtr wanted(gst_caps_from_string(caps.c_str()));
    g_object_set(filter, "caps", wanted.get(), nullptr);
  }
  gst::CapsPtr out(gst_caps_from_string("video/x-raw,format=BGRA"));
  g_object_set(bgra, "caps", out.get(), nullptr);
  // The newest frames win when the handler falls behind; the camera's clock paces them.
  g_object_set(sink, "sync", FALSE, "max-buffers", 2, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &Stream::onSample;
  // The sink keeps a raw pointer to the Stream, so runner.stop() has to run before the Stream is
  // released.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, stream.get(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, filter, convert, bgra, sink, nullptr);
  bool linked;
  if (decoder) {
    gst_bin_add(GST_BIN(pipeline), decoder);
    linked = gst_element_link_many(source, filter, decoder, convert, bgra, sink, nullptr);
  } else {
    linked = gst_element_link_many(source, filter, convert, bgra, sink, nullptr);
  }
  // A copy, so that the error callback does not refer back to the device.
  const std::string name = name_;
  stream->runner.setErrorCallback([name](const std::string& text) {
    std::fprintf(stderr, "desktop camera %s: %s\n", name.c_str(), text.c_str());
  });
  // After a failed link or start the stream is stored all the same, so that stopStreaming() or the
  // destructor can take its pipeline down.
  if (!linked) {
    std::fprintf(stderr, "desktop camera %s: the source does not offer %s\n", name_.c_str(),
                 caps.c_str());
  } else if (!stream->runner.start()) {
    std::fprintf(stderr, "desktop camera %s: the camera did not start\n", name_.c_str());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ = std::move(stream);
  return token;
}

void GstCameraDevice::stopStreaming(uint64_t token) {
  std::lock_guard<std::mutex> streaming(streamMutex_);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: a second start returns token 2 and replaces stream 1; stopStreaming(1) then returns
    // here and stream 2 runs on.
    if (token != token_ || !stream_) return;
    stream = std::move(stream_);
  }
  // Returns once the streaming thread has left the handler for good.
  stream->runner.stop();
}

bool GstCameraDevice::isStreaming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(stream_);
}

}  // namespace platform::desktop
