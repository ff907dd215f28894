/*
 * Initialises GStreamer, finds and makes elements, and runs a pipeline beside a thread that reads
 * its bus. start() launches that thread before asking for PLAYING; stop() wakes it with a posted
 * message, joins it and then takes the pipeline to NULL. The error callback is read without a
 * lock, so it has to be set before start().
 */
#include "platform/gst/GstRuntime.h"

#include <cstdio>
#include <mutex>

namespace platform::gst {

bool ensureInitialized() {
  static std::once_flag once;
  static bool ok = false;
  // Concurrent first callers wait here until ok is written.
  std::call_once(once, [] {
    GError* err = nullptr;
    ok = gst_init_check(nullptr, nullptr, &err);
    if (!ok) {
      std::fprintf(stderr, "GStreamer could not be initialised: %s\n",
                   err ? err->message : "unknown reason");
      if (err) g_error_free(err);
    }
  });
  return ok;
}

bool hasElements(std::initializer_list<const char*> factories) {
  if (!ensureInitialized()) return false;
  for (const char* name : factories) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return false;
    gst_object_unref(f);
  }
  return true;
}

GstElement* makeElement(const char* factory, const char* name) {
  GstElement* e = gst_element_factory_make(factory, name);
  if (!e) std::fprintf(stderr, "GStreamer element %s is not installed\n", factory);
  return e;
}

GstPipelineRunner::GstPipelineRunner(const std::string& name) {
  ensureInitialized();
  pipeline_ = gst_pipeline_new(name.c_str());
  // Turns the floating reference into one the runner owns, which the destructor drops.
  gst_object_ref_sink(pipeline_);
}

GstPipelineRunner::~GstPipelineRunner() {
  stop();
  gst_object_unref(pipeline_);
}

bool GstPipelineRunner::start() {
  if (started_) return true;
  started_ = true;
  stopping_ = false;
  busThread_ = std::thread([this] { busLoop(); });
  // After a failure the bus thread still runs and started_ stays set, so stop() still has to join
  // it.
  return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void GstPipelineRunner::stop() {
  if (!started_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    return;
  }
  started_ = false;
  // Set before the post, so the loop sees it once the message ends its wait.
  stopping_ = true;
  // The wake-up goes first: a pipeline in NULL sets its bus flushing, which drops it.
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_post(bus, gst_message_new_application(nullptr, gst_structure_new_empty("dh-stop")));
  gst_object_unref(bus);
  // The error callback runs on this thread, so calling stop() from it would make the thread join
  // itself.
  if (busThread_.joinable()) busThread_.join();
  gst_element_set_state(pipeline_, GST_STATE_NULL);
}

void GstPipelineRunner::busLoop() {
  GstBus* bus = gst_element_get_bus(pipeline_);
  while (!stopping_) {
    // Waits without a timeout; messages of other types are discarded by the filter.
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE,
        static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING |
                                    GST_MESSAGE_APPLICATION));
    if (!msg) continue;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ||
        GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
      GError* err = nullptr;
      gchar* debug = nullptr;
      bool isError = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
      if (isError) {
        gst_message_parse_error(msg, &err, &debug);
      } else {
        gst_message_parse_warning(msg, &err, &debug);
      }
      std::string text =
          std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (err ? err->message : "?");
      if (err) g_error_free(err);
      g_free(debug);
      if (isError && onError_) onError_(text);
    }
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
}

}  // namespace platform::gst
