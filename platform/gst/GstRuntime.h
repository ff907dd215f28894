// GStreamer for the kit and the simulator: one initialisation per process, owning smart
// pointers for GStreamer and GLib objects, and a pipeline runner that watches the bus on a
// thread of its own (errors and warnings are logged and handed to a callback).
//
// Threads: ensureInitialized() from any thread, any number of times. A GstPipelineRunner's
// bus callbacks run on its bus thread; start() and stop() from one owning thread.
// Ownership: GstPtr<T> holds one reference and drops it with gst_object_unref (or the type's
// own unref, see the aliases below).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::gst {

// gst_init once for the process; later calls return at once. Returns false when GStreamer could
// not be initialised (the reason is logged to standard error once).
bool ensureInitialized();

// True when every named element factory is installed.
bool hasElements(std::initializer_list<const char*> factories);

struct GstObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
template <class T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;

struct GstCapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;

struct GstSampleUnref {
  void operator()(GstSample* s) const {
    if (s) gst_sample_unref(s);
  }
};
using SamplePtr = std::unique_ptr<GstSample, GstSampleUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Makes an element, or null (logged) when the factory is missing.
GstElement* makeElement(const char* factory, const char* name = nullptr);

// A pipeline and the thread that reads its bus. The bus thread ends at stop() (or destruction),
// after which no callback runs.
class GstPipelineRunner {
 public:
  // `onError(text)` is called on the bus thread for each error message.
  using ErrorCallback = std::function<void(const std::string& text)>;

  explicit GstPipelineRunner(const std::string& name);
  ~GstPipelineRunner();
  GstPipelineRunner(const GstPipelineRunner&) = delete;
  GstPipelineRunner& operator=(const GstPipelineRunner&) = delete;

  GstElement* pipeline() const { return pipeline_; }
  void setErrorCallback(ErrorCallback cb) { onError_ = std::move(cb); }

  // Sets the pipeline playing and starts the bus thread. False when the state change failed.
  bool start();
  // Sets the pipeline to NULL and joins the bus thread. Idempotent.
  void stop();

 private:
  void busLoop();

  GstElement* pipeline_ = nullptr;
  ErrorCallback onError_;
  std::thread busThread_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace platform::gst
