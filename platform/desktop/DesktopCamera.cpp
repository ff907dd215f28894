/*
 * Lists cameras through a GStreamer device monitor and wraps each one in an object that can later
 * make a source element for it. The list is built on first request and cached under a mutex, until
 * refresh() builds it again. A fixed list given at creation bypasses the monitor altogether.
 */
#include "platform/desktop/DesktopCamera.h"

#include <gst/gst.h>

#include <cstdio>

#include "platform/gst/GstRuntime.h"

namespace platform::desktop {

namespace {

// The string belongs to the structure, so it is copied before the structure is freed. A missing
// key and a missing structure both give an empty string, which makes cameraOf() try its next key.
std::string property(GstDevice* device, const char* key) {
  GstStructure* props = gst_device_get_properties(device);
  if (!props) return {};
  const gchar* value = gst_structure_get_string(props, key);
  std::string text = value ? value : "";
  gst_structure_free(props);
  return text;
}

std::shared_ptr<GstCameraDevice> cameraOf(GstDevice* device, size_t index) {
  gst::GCharPtr name(gst_device_get_display_name(device));
  gst::CapsPtr caps(gst_device_get_caps(device));
  gst::GCharPtr capsText(caps ? gst_caps_to_string(caps.get()) : nullptr);
  // A stable identity where the provider gives one (the device node, PipeWire's serial).
  std::string id = property(device, "device.path");
  if (id.empty()) id = property(device, "api.v4l2.path");
  if (id.empty()) id = property(device, "object.serial");
  // Last resort: the third device listed becomes "camera.2". This identity follows the list
  // position, so it can change between listings.
  if (id.empty()) id = "camera." + std::to_string(index);
  auto formats = GstCameraDevice::formatsFromCaps(capsText ? capsText.get() : "");
  // The monitor's list drops its own references once the devices are read. This extra one is
  // released when the last copy of the source maker goes.
  gst_object_ref(device);
  auto held = std::shared_ptr<GstDevice>(device, [](GstDevice* d) { gst_object_unref(d); });
  GstCameraDevice::SourceMaker make = [held]() -> void* {
    return gst_device_create_element(held.get(), nullptr);
  };
  // A desktop camera has no side of its own; the kit falls back to the first device.
  return std::make_shared<GstCameraDevice>(id, name ? name.get() : id,
                                           CaptureDevicePosition::Unspecified, std::move(formats),
                                           std::move(make));
}

}  // namespace

std::shared_ptr<DesktopCamera> DesktopCamera::create() { return std::make_shared<DesktopCamera>(); }

std::shared_ptr<DesktopCamera> DesktopCamera::withDevices(
    std::vector<std::shared_ptr<GstCameraDevice>> devices) {
  auto camera = std::make_shared<DesktopCamera>();
  camera->fixed_ = true;
  camera->devices_ = std::move(devices);
  return camera;
}

std::vector<std::shared_ptr<GstCameraDevice>> DesktopCamera::monitorDevices() {
  std::vector<std::shared_ptr<GstCameraDevice>> out;
  // Without GStreamer the result is an empty list, the same as for no camera.
  if (!gst::ensureInitialized()) return out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst::CapsPtr raw(gst_caps_from_string("video/x-raw; image/jpeg"));
  gst_device_monitor_add_filter(monitor, "Video/Source", raw.get());
  if (!gst_device_monitor_start(monitor)) {
    std::fprintf(stderr, "desktop camera: the GStreamer device monitor did not start\n");
    gst_object_unref(monitor);
    return out;
  }
  GList* devices = gst_device_monitor_get_devices(monitor);
  size_t index = 0;
  for (GList* at = devices; at; at = at->next) {
    out.push_back(cameraOf(GST_DEVICE(at->data), index++));
  }
  // Frees the list and one reference per device; the devices wrapped above stay alive through
  // their own.
  g_list_free_full(devices, gst_object_unref);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  if (out.empty()) {
    std::fprintf(stderr,
                 "desktop camera: no camera found (the GStreamer device monitor lists no video "
                 "source)\n");
  }
  return out;
}

std::vector<std::shared_ptr<CaptureDevice>> DesktopCamera::videoDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty result is cached too, so a camera plugged in later shows up only after refresh(). The
  // lock is held while the monitor runs, so concurrent callers wait and share one listing.
  if (!devices_) devices_ = monitorDevices();
  return {devices_->begin(), devices_->end()};
}

void DesktopCamera::refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fixed_) devices_ = monitorDevices();
}

}  // namespace platform::desktop
