/*
 * Mirrors a window's tree of views into a tree of GTK widgets, one widget per subview, so that GTK
 * lays out and draws what the views describe. Change requests, frame ticks, showing the window and
 * captures lead to the same pass: sync() updates the window itself, then syncView() walks down the
 * subviews. The entries map remembers the widget of each view between passes, and its weak
 * references let the next pass drop the widgets of views that are gone. State flows from views to
 * widgets; the close request is the one thing reported back.
 */
#include "platform/desktop/DesktopWindow.h"

#include <gtk/gtk.h>

#include <unordered_set>

#include "platform/ImageView.h"
#include "platform/VideoFrameSource.h"
#include "platform/desktop/DesktopTexture.h"
#include "platform/desktop/DesktopWebView.h"
#include "platform/desktop/DhViewWidget.h"

namespace platform::desktop {

namespace {

// Marks a child widget that shows the view's own content (the page, the picture), which the
// mirroring pass keeps below the view's children.
GQuark contentQuark() { return g_quark_from_static_string("dh-view-content"); }

graphene_rect_t toGraphene(const Rect& r) {
  return GRAPHENE_RECT_INIT(static_cast<float>(r.x()), static_cast<float>(r.y()),
                            static_cast<float>(r.width()), static_cast<float>(r.height()));
}

GdkRGBA toRgba(const Color& c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

}  // namespace

// What is kept for one view between passes. The reference on the widget keeps it alive while it
// has no parent, so a view that is taken out and added again gets the same widget back.
struct DesktopWindow::Entry {
  std::weak_ptr<View> view;
  GtkWidget* widget = nullptr;   // DhViewWidget, one reference held here
  GtkWidget* picture = nullptr;  // image views: the GtkPicture child
  const void* imageKey = nullptr;
  // No real count starts here, so the first pass over a video view sees a change even at count 0
  // and fetches its frame.
  uint64_t frames = UINT64_MAX;

  ~Entry() {
    if (gtk_widget_get_parent(widget)) gtk_widget_unparent(widget);
    g_object_unref(widget);
  }
};

std::shared_ptr<DesktopWindow> DesktopWindow::create(Window& window) {
  return std::shared_ptr<DesktopWindow>(new DesktopWindow(window));
}

// Gives null when the window has no backend or one of another kind.
std::shared_ptr<DesktopWindow> DesktopWindow::of(const Window& window) {
  return std::dynamic_pointer_cast<DesktopWindow>(window.backend());
}

// The window must already be owned by a shared_ptr, since shared_from_this() throws otherwise;
// this cannot run from the window's own constructor.
DesktopWindow::DesktopWindow(Window& window)
    : window_(std::static_pointer_cast<Window>(window.shared_from_this())) {
  GtkWidget* gtkWindow = gtk_window_new();
  g_object_ref_sink(gtkWindow);
  gtkWindow_ = gtkWindow;
  GtkWidget* root = dh_view_widget_new();
  g_object_ref_sink(root);
  root_ = root;
  gtk_window_set_child(GTK_WINDOW(gtkWindow), root);
  Rect frame = window.frame();
  gtk_window_set_default_size(GTK_WINDOW(gtkWindow), static_cast<int>(frame.width()),
                              static_cast<int>(frame.height()));
  g_signal_connect(gtkWindow, "close-request",
                   G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     static_cast<DesktopWindow*>(self)->closeRequested_ = true;
                     // TRUE stops GTK's default handler, which would destroy the window while this
                     // object still uses it.
                     return TRUE;  // the host app decides when the window goes
                   }),
                   this);
  // Frames of video views arrive on other threads; look for them at the display's rate.
  tick_ = gtk_widget_add_tick_callback(
      root,
      +[](GtkWidget*, GdkFrameClock*, gpointer self) -> gboolean {
        auto* window = static_cast<DesktopWindow*>(self);
        ++window->ticks_;
        window->sync();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

DesktopWindow::~DesktopWindow() {
  // The idle source, the tick callback and the signal handler hold a plain pointer to this object,
  // so they go first. The entries then unparent their widgets while the root is still alive
  // through the reference held here.
  if (idle_) g_source_remove(idle_);
  gtk_widget_remove_tick_callback(GTK_WIDGET(root_), tick_);
  g_signal_handlers_disconnect_by_data(gtkWindow_, this);
  entries_.clear();
  gtk_window_destroy(GTK_WINDOW(gtkWindow_));
  g_object_unref(root_);
  g_object_unref(gtkWindow_);
}

void DesktopWindow::windowNeedsDisplay(Window&) { scheduleSync(); }

void DesktopWindow::windowDidShow(Window&) {
  shown_ = true;
  // Fills the widgets before the window appears, so the first frame already has the content.
  sync();
  gtk_window_present(GTK_WINDOW(gtkWindow_));
}

void DesktopWindow::setTitle(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(gtkWindow_), title.c_str());
}

void DesktopWindow::scheduleSync() {
  // Several requests before the loop is idle share one pass: three calls in a row give one sync().
  if (idle_) return;
  idle_ = g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<DesktopWindow*>(data);
        // Cleared before the pass, so a change made during it can schedule another, and the
        // destructor does not remove a source that has ended.
        self->idle_ = 0;
        self->sync();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopWindow::syncNow() { sync(); }

void DesktopWindow::purge() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second->view.expired() ? entries_.erase(it) : std::next(it);
  }
}

// Entries are keyed by address. sync() purges before it walks, so a new view at the address of a
// destroyed one does not inherit its widget.
DesktopWindow::Entry& DesktopWindow::entryFor(const std::shared_ptr<View>& view) {
  auto& slot = entries_[view.get()];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->view = view;
    slot->widget = dh_view_widget_new();
    g_object_ref_sink(slot->widget);
  }
  return *slot;
}

void DesktopWindow::sync() {
  auto window = window_.lock();
  if (!window) return;
  purge();
  Rect frame = window->frame();
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(gtkWindow_), &width, &height);
  // Both sides are whole pixels: a frame 800.6 wide compares as 800 and does not set the size
  // again on every tick.
  if (width != static_cast<int>(frame.width()) || height != static_cast<int>(frame.height())) {
    gtk_window_set_default_size(GTK_WINDOW(gtkWindow_), static_cast<int>(frame.width()),
                                static_cast<int>(frame.height()));
  }
  GdkRGBA background = toRgba(window->backgroundColor());
  // A fully transparent window background becomes opaque black; partial alpha such as 0.5 is
  // passed on unchanged.
  if (background.alpha == 0) background = GdkRGBA{0, 0, 0, 1};
  dh_view_widget_set_background(DH_VIEW_WIDGET(root_), &background);
  gtk_widget_set_overflow(GTK_WIDGET(root_), GTK_OVERFLOW_HIDDEN);
  syncView(*window, root_);
}

// Places the view's own content, then its children, inside the given widget. The siblings run from
// bottom to top, and "previous" is the last one placed. The window itself has no entry, so the
// picture and video steps pass over it.
void DesktopWindow::syncView(View& view, void* widgetPointer) {
  auto* widget = static_cast<GtkWidget*>(widgetPointer);
  GtkWidget* previous = nullptr;
  // The view's own content first (below its children).
  if (auto* web = dynamic_cast<DesktopWebView*>(&view)) {
    auto* page = static_cast<GtkWidget*>(web->gtkWidget());
    g_object_set_qdata(G_OBJECT(page), contentQuark(), GINT_TO_POINTER(1));
    web->applyAppearance();
    if (gtk_widget_get_parent(page) != widget) {
      // GTK inserts only a widget that has no parent or already has this one. The web view's own
      // reference keeps the page alive in between.
      if (gtk_widget_get_parent(page)) gtk_widget_unparent(page);
      gtk_widget_insert_after(page, widget, nullptr);
    }
    // The origin is zero because child frames are relative to the parent widget, which the
    // parent's pass has already positioned.
    Rect bounds{0, 0, view.frame().width(), view.frame().height()};
    auto rect = toGraphene(bounds);
    dh_view_widget_set_child_frame(page, &rect);
    return;  // the page is the whole content; its scroll view is not drawn separately
  }
  std::unordered_set<GtkWidget*> wanted;
  auto* self = entries_.count(&view) ? entries_[&view].get() : nullptr;
  if (auto* imageView = dynamic_cast<ImageView*>(&view); imageView && self) {
    if (!self->picture) {
      self->picture = gtk_picture_new();
      g_object_set_qdata(G_OBJECT(self->picture), contentQuark(), GINT_TO_POINTER(1));
      // The picture stretches to whatever rectangle it is given, so placement and proportions come
      // from imageRect() alone.
      gtk_picture_set_content_fit(GTK_PICTURE(self->picture), GTK_CONTENT_FIT_FILL);
      gtk_widget_set_can_target(self->picture, FALSE);
      gtk_widget_insert_after(self->picture, widget, nullptr);
    }
    const auto& image = imageView->image();
    const void* key = image ? static_cast<const void*>(image.get()) : nullptr;
    // An unchanged image is not converted to a texture again on each tick. A null image clears the
    // picture.
    if (key != self->imageKey) {
      self->imageKey = key;
      GdkTexture* texture = image ? textureFromImage(*image) : nullptr;
      gtk_picture_set_paintable(GTK_PICTURE(self->picture), GDK_PAINTABLE(texture));
      if (texture) g_object_unref(texture);
    }
    auto rect = toGraphene(imageView->imageRect());
    dh_view_widget_set_child_frame(self->picture, &rect);
    // Children are inserted after the picture, and so draw above it.
    previous = self->picture;
    wanted.insert(self->picture);
  }
  if (auto* video = dynamic_cast<const VideoFrameSource*>(&view); video && self) {
    uint64_t count = video->videoFrameCount();
    // A texture is made only when the count has moved; a null frame clears the one shown.
    if (count != self->frames) {
      self->frames = count;
      auto frame = video->latestVideoFrame();
      GdkTexture* texture = frame ? textureFromImage(*frame) : nullptr;
      dh_view_widget_set_texture(DH_VIEW_WIDGET(widget), texture);
      if (texture) g_object_unref(texture);
    }
  }
  for (const auto& child : view.subviewsInDrawingOrder()) {
    Entry& entry = entryFor(child);
    GtkWidget* childWidget = entry.widget;
    wanted.insert(childWidget);
    if (gtk_widget_get_parent(childWidget) != widget) {
      if (gtk_widget_get_parent(childWidget)) gtk_widget_unparent(childWidget);
      gtk_widget_insert_after(childWidget, widget, previous);
      gtk_widget_queue_allocate(widget);
    } else if (gtk_widget_get_prev_sibling(childWidget) != previous) {
      gtk_widget_insert_after(childWidget, widget, previous);
    }
    previous = childWidget;
    auto rect = toGraphene(child->frame());
    dh_view_widget_set_child_frame(childWidget, &rect);
    // Equal means they disagree: visible while the view is hidden, or the reverse.
    if (gtk_widget_get_visible(childWidget) == child->isHidden()) {
      gtk_widget_set_visible(childWidget, !child->isHidden());
    }
    auto overflow = child->clipsToBounds() ? GTK_OVERFLOW_HIDDEN : GTK_OVERFLOW_VISIBLE;
    if (gtk_widget_get_overflow(childWidget) != overflow) {
      gtk_widget_set_overflow(childWidget, overflow);
    }
    // Turning this off also keeps pointer events from the widget's descendants.
    gtk_widget_set_can_target(childWidget, child->isUserInteractionEnabled());
    GdkRGBA color = toRgba(child->backgroundColor());
    dh_view_widget_set_background(DH_VIEW_WIDGET(childWidget), &color);
    syncView(*child, childWidget);
  }
  // Widgets of views that are no longer children of this view.
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;) {
    // Read first, because unparenting the child cuts its link to the next sibling.
    GtkWidget* next = gtk_widget_get_next_sibling(child);
    bool content = g_object_get_qdata(G_OBJECT(child), contentQuark()) != nullptr;
    if (!wanted.count(child) && (!content || dynamic_cast<ImageView*>(&view) == nullptr)) {
      gtk_widget_unparent(child);
    }
    child = next;
  }
}

bool DesktopWindow::isMapped() const {
  return gtk_widget_get_mapped(GTK_WIDGET(root_)) && gtk_widget_get_width(GTK_WIDGET(root_)) > 0;
}

// Draws the root offscreen and saves it, returning true only when the file was written. It runs
// the main loop while waiting, so other callbacks can run before it returns.
bool DesktopWindow::capturePng(const std::string& path) {
  if (!shown_) return false;
  sync();
  // Two more frames: the one under way may have been laid out before the changes.
  const uint64_t target = ticks_ + 2;
  // At most one second. With 10 ticks so far the wait ends at 12, once the root is mapped; after
  // the deadline the capture is still tried with what is there.
  const gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
  // The blocking iteration below needs an event to return; this timer supplies one every 20 ms, so
  // the deadline is checked even when no frames come.
  guint wake = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while ((ticks_ < target || !isMapped()) && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(wake);
  auto* root = GTK_WIDGET(root_);
  int width = gtk_widget_get_width(root);
  int height = gtk_widget_get_height(root);
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(root));
  if (width <= 0 || height <= 0 || !renderer) return false;
  GdkPaintable* paintable = gtk_widget_paintable_new(root);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  bool ok = false;
  // The node is null when nothing was drawn, and the capture then fails.
  if (node) {
    graphene_rect_t area =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    ok = texture && gdk_texture_save_to_png(texture, path.c_str());
    if (texture) g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return ok;
}

}  // namespace platform::desktop
