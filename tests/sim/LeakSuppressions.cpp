// Leak reports the sanitizer should not make for this binary: memory that libraries allocate
// once and keep for the life of the process. Each entry names where it comes from. The entries
// match frames inside libraries built without frame pointers, so allocations are unwound fully.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return
      // GLib's (and GStreamer's) constructors run at library load and keep what they allocate.
      "leak:_dl_init\n"
      // fontconfig's configuration, loaded once by pango for the avatar's subtitle.
      "leak:FcInitLoadConfigAndFonts\n";
}
