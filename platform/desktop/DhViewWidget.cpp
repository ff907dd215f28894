/*
 * Lays out and draws a widget whose children are placed by rectangles attached to the children
 * themselves. dh_view_widget_set_child_frame() stores a copy of the rectangle on the child and
 * asks its parent for a new allocation, and the size-allocate handler reads it back when GTK runs
 * layout. Background and texture live in the instance; changing them queues a redraw without a new
 * layout.
 */
#include "platform/desktop/DhViewWidget.h"

#include <cmath>

struct _DhViewWidget {
  GtkWidget parent_instance;
  GdkRGBA background;
  GdkTexture* texture;
};

G_DEFINE_TYPE(DhViewWidget, dh_view_widget, GTK_TYPE_WIDGET)

namespace {

// Key of the rectangle a child carries; the setter and the layout have to look under the same one.
GQuark frameQuark() { return g_quark_from_static_string("dh-view-frame"); }

void dhViewWidgetMeasure(GtkWidget*, GtkOrientation, int, int* minimum, int* natural,
                         int* minimumBaseline, int* naturalBaseline) {
  // The parent decides every size from the view's frame.
  *minimum = 0;
  *natural = 0;
  *minimumBaseline = -1;
  *naturalBaseline = -1;
}

void dhViewWidgetSizeAllocate(GtkWidget* widget, int width, int height, int) {
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    auto* frame = static_cast<graphene_rect_t*>(g_object_get_qdata(G_OBJECT(child), frameQuark()));
    GtkAllocation a{0, 0, width, height};
    if (frame) {
      // Origin and size are rounded separately, halves away from zero: x 10.5 with width 20.5
      // becomes x 11 with width 21.
      a.x = static_cast<int>(std::lround(frame->origin.x));
      a.y = static_cast<int>(std::lround(frame->origin.y));
      a.width = static_cast<int>(std::lround(frame->size.width));
      a.height = static_cast<int>(std::lround(frame->size.height));
    }
    // Children still measure before they are allocated (GTK asks for it).
    int ignored = 0;
    gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &ignored, nullptr, nullptr, nullptr);
    gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, a.width, &ignored, nullptr, nullptr,
                       nullptr);
    gtk_widget_size_allocate(child, &a, -1);
  }
}

void dhViewWidgetSnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  auto* self = DH_VIEW_WIDGET(widget);
  graphene_rect_t bounds =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(gtk_widget_get_width(widget)),
                         static_cast<float>(gtk_widget_get_height(widget)));
  if (self->background.alpha > 0) gtk_snapshot_append_color(snapshot, &self->background, &bounds);
  if (self->texture) gtk_snapshot_append_texture(snapshot, self->texture, &bounds);
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    gtk_widget_snapshot_child(widget, child, snapshot);
  }
}

void dhViewWidgetDispose(GObject* object) {
  auto* self = DH_VIEW_WIDGET(object);
  // Unparenting takes the first child off the list, so the loop ends once none is left. GTK
  // expects a widget to have let go of its children before it is finalized.
  while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object))) {
    gtk_widget_unparent(child);
  }
  g_clear_object(&self->texture);
  G_OBJECT_CLASS(dh_view_widget_parent_class)->dispose(object);
}

}  // namespace

static void dh_view_widget_class_init(DhViewWidgetClass* klass) {
  GTK_WIDGET_CLASS(klass)->measure = dhViewWidgetMeasure;
  GTK_WIDGET_CLASS(klass)->size_allocate = dhViewWidgetSizeAllocate;
  GTK_WIDGET_CLASS(klass)->snapshot = dhViewWidgetSnapshot;
  G_OBJECT_CLASS(klass)->dispose = dhViewWidgetDispose;
}

static void dh_view_widget_init(DhViewWidget* self) {
  self->background = GdkRGBA{0, 0, 0, 0};
  self->texture = nullptr;
}

GtkWidget* dh_view_widget_new(void) {
  return GTK_WIDGET(g_object_new(DH_TYPE_VIEW_WIDGET, nullptr));
}

void dh_view_widget_set_background(DhViewWidget* self, const GdkRGBA* color) {
  if (gdk_rgba_equal(&self->background, color)) return;
  self->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(self));
}

void dh_view_widget_set_texture(DhViewWidget* self, GdkTexture* texture) {
  // The new texture is referenced before the old one is released, so setting the same texture
  // again cannot free it in between.
  if (texture) g_object_ref(texture);
  g_clear_object(&self->texture);
  self->texture = texture;
  gtk_widget_queue_draw(GTK_WIDGET(self));
}

gboolean dh_view_widget_set_child_frame(GtkWidget* child, const graphene_rect_t* frame) {
  auto* old = static_cast<graphene_rect_t*>(g_object_get_qdata(G_OBJECT(child), frameQuark()));
  // An unchanged frame stops here, so repeating it on every pass costs no layout.
  if (old && graphene_rect_equal(old, frame)) return FALSE;
  auto* copy = g_new(graphene_rect_t, 1);
  *copy = *frame;
  // Replacing the data frees the previous rectangle through g_free, so `old` must not be used
  // after this. A child without a parent keeps its frame for a later layout.
  g_object_set_qdata_full(G_OBJECT(child), frameQuark(), copy, g_free);
  if (GtkWidget* parent = gtk_widget_get_parent(child)) gtk_widget_queue_allocate(parent);
  return TRUE;
}
