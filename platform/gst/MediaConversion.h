// Conversions between GStreamer buffers and the platform's media types: a decoded video sample
// (BGRx or BGRA) becomes a platform::Image, a platform::Image becomes a GstBuffer that shares
// its pixels (no copy), and caps describe an image or 16-bit PCM audio.
//
// Any thread. Ownership: bufferFromImage() returns a new buffer reference (the caller pushes or
// unrefs it); the image's pixels stay alive until the buffer's memory is freed.
#pragma once

#include <gst/gst.h>

#include <optional>

#include "platform/Image.h"

namespace platform::gst {

class FramePool;

// The frame of a sample whose caps are video/x-raw BGRx or BGRA (one copy of the pixels, rows
// kept at the buffer's stride), into a buffer from `pool` when one is given. Absent for other
// formats or an unreadable buffer.
std::optional<platform::Image> imageFromSample(GstSample* sample, FramePool* pool = nullptr);

// A read-only buffer over the image's pixels (BGRA8 or BGRX8), stamped with `pts` and
// `duration` (GST_CLOCK_TIME_NONE for none).
GstBuffer* bufferFromImage(const platform::Image& image, GstClockTime pts, GstClockTime duration);

// "video/x-raw,format=BGRx,width=W,height=H,framerate=fps/1" (BGRA for images with alpha).
GstCaps* capsForImage(const platform::Image& image, int fps);

// "audio/x-raw,format=S16LE,layout=interleaved,rate=R,channels=C".
GstCaps* capsForPcm16(int sampleRate, int channels);

}  // namespace platform::gst
