// Leak reports the sanitizer should not make for this binary: memory that libraries allocate
// once and keep for the life of the process. Each entry names where it comes from.
extern "C" const char* __lsan_default_suppressions() {
  return
      // GLib's (and GStreamer's) constructors run at library load and keep what they allocate.
      "leak:_dl_init\n"
      // fontconfig's configuration, loaded once by pango for the avatar's subtitle.
      "leak:FcInitLoadConfigAndFonts\n";
}
