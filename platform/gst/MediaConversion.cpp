/*
 * Turns GStreamer samples into images and images into GStreamer buffers, and builds the caps for
 * raw video and PCM. Incoming frames must be BGRx or BGRA; with a pool, their rows are copied into
 * a recycled buffer. Outgoing pixels are wrapped without a copy, and the buffer holds a reference
 * that keeps them alive.
 */
#include "platform/gst/MediaConversion.h"

#include <gst/video/video.h>

#include <cstring>
#include <memory>

#include "platform/gst/FramePool.h"

namespace platform::gst {
namespace {

// Called when the wrapped memory is freed; deleting the holder drops the reference that
// bufferFromImage() took.
void releasePixels(gpointer data) {
  delete static_cast<std::shared_ptr<const Image::Buffer>*>(data);
}

}  // namespace

std::optional<platform::Image> imageFromSample(GstSample* sample, FramePool* pool) {
  if (!sample) return std::nullopt;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!caps || !buffer) return std::nullopt;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return std::nullopt;
  PixelFormat format;
  switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_BGRx:
      format = PixelFormat::BGRX8;
      break;
    case GST_VIDEO_FORMAT_BGRA:
      format = PixelFormat::BGRA8;
      break;
    default:
      return std::nullopt;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return std::nullopt;
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  const auto stride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  std::optional<Image> image;
  // On the pool path a row must hold four bytes a pixel: 638 pixels need 2552, so a stride of 2560
  // passes and 480 rows copy 1,228,800 bytes. A frame that fails the check leaves the image empty
  // but is still unmapped.
  if (!pool) {
    image = Image::copyPixels(data, width, height, stride, format);
  } else if (width > 0 && height > 0 && stride >= static_cast<size_t>(width) * 4) {
    // The plane's rows as they are (padding included): one copy, no zeroing.
    auto pixels = pool->take(stride * static_cast<size_t>(height));
    std::memcpy(pixels->data(), data, pixels->size());
    image = Image::create(width, height, stride, format, std::move(pixels));
  }
  gst_video_frame_unmap(&frame);
  return image;
}

GstBuffer* bufferFromImage(const platform::Image& image, GstClockTime pts, GstClockTime duration) {
  if (image.isEmpty() || !image.buffer()) return nullptr;
  // The C callback carries one plain pointer, so the shared_ptr itself is put on the heap.
  auto* holder = new std::shared_ptr<const Image::Buffer>(image.buffer());
  // The bytes in use, row padding included; the whole pixel buffer is passed separately as the
  // maximum size.
  const size_t size = image.stride() * static_cast<size_t>(image.height());
  // GStreamer never writes through a read-only memory, so the const cast is only for its API.
  GstBuffer* buffer =
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>((*holder)->data()),
                                  (*holder)->size(), 0, size, holder, releasePixels);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  // Caps carry no stride, so readers would assume width * 4. An image 100 pixels wide with a
  // stride of 448 needs this meta, or its rows would be read 400 bytes apart.
  if (image.stride() != static_cast<size_t>(image.width()) * 4) {
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    gint stride[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(image.stride())};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                   image.hasAlpha() ? GST_VIDEO_FORMAT_BGRA : GST_VIDEO_FORMAT_BGRx,
                                   image.width(), image.height(), 1, offset, stride);
  }
  return buffer;
}

// The caller owns the returned caps.
GstCaps* capsForImage(const platform::Image& image, int fps) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                             image.hasAlpha() ? "BGRA" : "BGRx", "width", G_TYPE_INT, image.width(),
                             "height", G_TYPE_INT, image.height(), "framerate", GST_TYPE_FRACTION,
                             fps, 1, nullptr);
}

// A frame takes 2 * channels bytes, so 48000 Hz stereo is 192,000 bytes a second.
GstCaps* capsForPcm16(int sampleRate, int channels) {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                             G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, sampleRate,
                             "channels", G_TYPE_INT, channels, nullptr);
}

}  // namespace platform::gst
