// The GTK widget that stands for one platform view in a desktop window: it draws the view's
// background colour and, for image and video views, a texture; it places each child at the
// frame set with dh_view_widget_set_child_frame() (children without one fill it) and draws
// them in child order, so the last child is on top (and is hit first).
//
// Main thread (GTK). Reference-counted like every GtkWidget.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define DH_TYPE_VIEW_WIDGET (dh_view_widget_get_type())
G_DECLARE_FINAL_TYPE(DhViewWidget, dh_view_widget, DH, VIEW_WIDGET, GtkWidget)

GtkWidget* dh_view_widget_new(void);
void dh_view_widget_set_background(DhViewWidget* self, const GdkRGBA* color);
// Drawn over the whole widget, above the background; null removes it.
void dh_view_widget_set_texture(DhViewWidget* self, GdkTexture* texture);
// Where `child` goes in its parent's coordinates. Returns TRUE when the frame changed.
gboolean dh_view_widget_set_child_frame(GtkWidget* child, const graphene_rect_t* frame);

G_END_DECLS
