// The desktop rendering of a platform window: a GtkWindow whose content mirrors the window's
// view tree. Each view is a widget placed at its frame, in the views' drawing order (layer
// zPosition, then child order), hidden with the view, clipped to its bounds when the view clips,
// and filled with its background colour. Image views show their image in a GtkPicture at the
// view's image rectangle; web views of the desktop backend show their WebKitWebView over their
// bounds; views that are video frame sources (the RTC room's remote video) show their latest
// frame as a texture, checked at the display's frame rate and drawn again when a new one came.
//
// The tree is mirrored when a view asks for display (coalesced into one pass on the main
// context) and on every frame tick, so frames arriving on the media threads are only read,
// never waited for.
//
// Main thread only. Made by the desktop backend for every Window::create() (the Window holds
// it strongly; it holds the Window weakly). Destroying it closes the GtkWindow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/Window.h"

namespace platform::desktop {

class DesktopWindow : public WindowBackend, public std::enable_shared_from_this<DesktopWindow> {
 public:
  static std::shared_ptr<DesktopWindow> create(Window& window);
  ~DesktopWindow() override;

  void windowNeedsDisplay(Window& window) override;
  void windowDidShow(Window& window) override;

  // The DesktopWindow of a window made while the desktop backend was in use, else null.
  static std::shared_ptr<DesktopWindow> of(const Window& window);

  void setTitle(const std::string& title);
  // Mirrors the view tree now (normally done on the main context by itself).
  void syncNow();
  // Writes what the window's content shows to a PNG file (window size, no decorations), once
  // the latest changes of the view tree have been laid out (it waits for the next frames of
  // the display, serving GTK's events meanwhile, a second at most). False when the window is
  // not on the screen or the file cannot be written.
  bool capturePng(const std::string& path);
  // The window is on the screen (mapped), so captures show it.
  bool isMapped() const;
  // The user asked to close the window (its close button); the window stays until released.
  bool closeRequested() const { return closeRequested_; }
  // The GtkWindow (GtkWidget*), for host apps that add their own GTK parts.
  void* gtkWindow() const { return gtkWindow_; }

 private:
  struct Entry;
  explicit DesktopWindow(Window& window);
  void scheduleSync();
  void sync();
  void syncView(View& view, void* widget);
  Entry& entryFor(const std::shared_ptr<View>& view);
  void purge();

  std::weak_ptr<Window> window_;
  void* gtkWindow_ = nullptr;  // GtkWindow*
  void* root_ = nullptr;       // DhViewWidget* of the window view
  unsigned idle_ = 0;
  unsigned tick_ = 0;
  bool shown_ = false;
  uint64_t ticks_ = 0;  // frames of the display seen
  bool closeRequested_ = false;
  std::unordered_map<const View*, std::unique_ptr<Entry>> entries_;
};

}  // namespace platform::desktop
