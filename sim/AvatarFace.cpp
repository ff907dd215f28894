/*
 * Paints a talking face into the caller's BGRA pixels. draw() checks the buffer, takes the lock
 * and wraps the pixels, or a scratch copy, as a cairo surface for drawInto(), which copies in the
 * still picture and then paints eyes, mouth and caption over it. The still picture and the
 * laid-out text are cached and rebuilt only when the frame size or the text changes. The private
 * methods rely on the lock draw() holds and take none themselves. Face positions come from Layout
 * in both the cached and the moving parts, so the two line up at a given size.
 */
#include "sim/AvatarFace.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dhsim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr auto kBlinkPeriod = std::chrono::milliseconds(4000);
constexpr auto kBlinkLength = std::chrono::milliseconds(160);

// The face is laid out in units of `u`, the width of a portrait 9:16 frame that fits: the same
// face in any size, centred, never cut off.
struct Layout {
  // A 720 x 1280 frame gives u = 720, cx = 360 and cy = 537.6; a 1280 x 720 one is limited by its
  // height and gives u = 405, cx = 640 and cy = 302.4.
  double u, cx, cy;
  Layout(int width, int height)
      : u(std::min<double>(width, height * 9.0 / 16.0)), cx(width / 2.0), cy(height * 0.42) {}
  double mouthY() const { return cy + 0.17 * u; }
  double mouthHalfWidth() const { return 0.085 * u; }
  double mouthMaxHeight() const { return 0.10 * u; }
};

// Only adds the outline to the path; the caller fills, strokes or clips it. A zero radius is
// turned away first, because scaling by zero would put the cairo context into an error state that
// stops all later drawing.
void ellipse(cairo_t* cr, double x, double y, double rx, double ry) {
  if (rx <= 0 || ry <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, rx, ry);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
  // The path outlives the restore but the scale does not, so a later stroke has an even pen width
  // instead of one stretched with the ellipse.
  cairo_restore(cr);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Keeps the corners from overlapping when the box is narrower or lower than two radii. The four
  // arcs then run clockwise, and cairo adds the straight sides between them.
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void drawEyes(cairo_t* cr, const Layout& l, double opening) {
  for (int side : {-1, 1}) {
    const double x = l.cx + side * 0.11 * l.u;
    const double y = l.cy - 0.04 * l.u;
    const double rx = 0.055 * l.u;
    // The floor takes over below an opening of about 0.11, so a shut eye still shows as a thin
    // line rather than vanishing.
    const double ry = std::max(0.035 * l.u * opening, 0.004 * l.u);
    ellipse(cr, x, y, rx, ry);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.25, 0.18, 0.14);
    cairo_set_line_width(cr, 0.006 * l.u);
    cairo_stroke(cr);
    if (opening > 0.2) {
      // The iris radius is 0.027 u while a half-open eye is only 0.0175 u high from its centre, so
      // the clip lets the lids cut the iris. The restore must undo it, or the second eye would be
      // clipped to the first.
      cairo_save(cr);
      ellipse(cr, x, y, rx, ry);
      cairo_clip(cr);
      ellipse(cr, x, y, 0.027 * l.u, 0.027 * l.u);
      cairo_set_source_rgb(cr, 0.22, 0.14, 0.08);
      cairo_fill(cr);
      ellipse(cr, x + 0.008 * l.u, y - 0.008 * l.u, 0.008 * l.u, 0.008 * l.u);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_fill(cr);
      cairo_restore(cr);
    }
  }
}

void drawMouth(cairo_t* cr, const Layout& l, double opening) {
  const double y = l.mouthY();
  // A wide-open mouth is a quarter narrower than a closed one: the half width goes from 0.085 u to
  // about 0.064 u.
  const double half = l.mouthHalfWidth() * (1.0 - 0.25 * opening);
  if (opening < 0.03) {
    // Idle: a closed smile.
    cairo_move_to(cr, l.cx - half, y);
    cairo_curve_to(cr, l.cx - half / 2, y + 0.03 * l.u, l.cx + half / 2, y + 0.03 * l.u,
                   l.cx + half, y);
    cairo_set_source_rgb(cr, 0.55, 0.18, 0.2);
    cairo_set_line_width(cr, 0.012 * l.u);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
    return;
  }
  const double height = std::max(0.012 * l.u, l.mouthMaxHeight() * opening);
  // With the centre a quarter height below the mouth line, a quarter of the opening lies above
  // that line and three quarters below, so the mouth opens mostly downwards, like a jaw.
  ellipse(cr, l.cx, y + height / 4, half, height / 2);
  cairo_set_source_rgb(cr, 0.35, 0.06, 0.1);
  cairo_save(cr);
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  // Teeth along the top, tongue at the bottom.
  cairo_rectangle(cr, l.cx - half, y + height / 4 - height / 2, 2 * half, height * 0.18);
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.95);
  cairo_fill(cr);
  // The tongue reaches 0.75 of the height below the centre, past the mouth's edge at 0.5; the clip
  // trims it to the lips.
  ellipse(cr, l.cx, y + height / 4 + height * 0.45, half * 0.6, height * 0.3);
  cairo_set_source_rgb(cr, 0.85, 0.35, 0.4);
  cairo_fill(cr);
  cairo_restore(cr);
  // Clipping used up the first path, so the ellipse is added again for the lips. This comes after
  // the restore, since the clip would cut off the outer half of the line.
  ellipse(cr, l.cx, y + height / 4, half, height / 2);
  cairo_set_source_rgb(cr, 0.55, 0.18, 0.2);
  cairo_set_line_width(cr, 0.008 * l.u);
  cairo_stroke(cr);
}

}  // namespace

AvatarFace::AvatarFace() : fontMap_(pango_cairo_font_map_new()) {}

AvatarFace::~AvatarFace() {
  if (background_ != nullptr) cairo_surface_destroy(background_);
  if (caption_ != nullptr) cairo_surface_destroy(caption_);
  g_object_unref(fontMap_);
}

AvatarFace::Area AvatarFace::mouthArea(int width, int height) {
  const Layout l(width, height);
  // Takes the closed mouth's width, the widest there is, so the area does not depend on the
  // opening. A 720 x 1280 frame gives x 298, y 638, width 123 and height 116.
  const double half = l.mouthHalfWidth();
  const int x = static_cast<int>(std::floor(l.cx - half));
  const int y = static_cast<int>(std::floor(l.mouthY() - 0.03 * l.u));
  const int w = static_cast<int>(std::ceil(2 * half));
  const int h = static_cast<int>(std::ceil(l.mouthMaxHeight() + 0.06 * l.u));
  return {std::max(x, 0), std::max(y, 0), std::min(w, width), std::min(h, height)};
}

double AvatarFace::eyeOpening(std::chrono::nanoseconds t) {
  // The remainder of a negative time is negative, so one period is added: -1 ms becomes 3999 ms
  // and the rhythm carries on across zero.
  const auto phase = t.count() >= 0 ? t % kBlinkPeriod : (t % kBlinkPeriod) + kBlinkPeriod;
  if (phase >= kBlinkLength) return 1.0;
  const double half = std::chrono::duration<double>(kBlinkLength).count() / 2;
  // Falls and rises in a straight line: 1 at the start of a blink, 0.5 after 40 ms, 0 at 80 ms and
  // back to 1 at 160 ms.
  return std::abs(std::chrono::duration<double>(phase).count() - half) / half;
}

void AvatarFace::draw(std::chrono::nanoseconds t, int width, int height, uint8_t* bgra, int stride,
                      float mouth, const std::string& subtitle, size_t spokenByte) {
  // Dividing the stride instead of multiplying the width avoids integer overflow, and also rejects
  // a negative stride.
  if (bgra == nullptr || width < 1 || height < 1 || stride / 4 < width) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const float opening = std::clamp(mouth, 0.0f, 1.0f);
  if (stride % 4 == 0) {
    // The surface borrows the caller's memory and is destroyed before returning. ARGB32 is a
    // native 32-bit word, which lies in memory as B, G, R, A on a little-endian machine.
    cairo_surface_t* target =
        cairo_image_surface_create_for_data(bgra, CAIRO_FORMAT_ARGB32, width, height, stride);
    drawInto(target, t, width, height, opening, subtitle, spokenByte);
    cairo_surface_destroy(target);
    return;
  }
  // Cairo wants rows on 4-byte boundaries: draw aside, then copy row by row.
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  drawInto(scratch, t, width, height, opening, subtitle, spokenByte);
  cairo_surface_flush(scratch);
  const uint8_t* rows = cairo_image_surface_get_data(scratch);
  const int rowStride = cairo_image_surface_get_stride(scratch);
  if (rows != nullptr) {
    for (int y = 0; y < height; ++y) {
      // Copies the pixels only, leaving any padding at the end of the caller's rows as it was.
      std::memcpy(bgra + static_cast<size_t>(y) * stride, rows + static_cast<size_t>(y) * rowStride,
                  static_cast<size_t>(width) * 4);
    }
  }
  cairo_surface_destroy(scratch);
}

void AvatarFace::drawInto(cairo_surface_t* target, std::chrono::nanoseconds t, int width,
                          int height, float mouth, const std::string& subtitle, size_t spokenByte) {
  const Layout l(width, height);
  // The still part of the face is copied row by row: much cheaper than compositing it.
  cairo_surface_t* still = background(width, height);
  const uint8_t* from = cairo_image_surface_get_data(still);
  uint8_t* to = cairo_image_surface_get_data(target);
  const int fromStride = cairo_image_surface_get_stride(still);
  const int toStride = cairo_image_surface_get_stride(target);
  if (from != nullptr && to != nullptr) {
    // This overwrites every pixel of the last frame, so the caller need not clear the buffer.
    for (int y = 0; y < height; ++y) {
      std::memcpy(to + static_cast<size_t>(y) * toStride,
                  from + static_cast<size_t>(y) * fromStride, static_cast<size_t>(width) * 4);
    }
  }
  // The rows were written behind cairo's back; it must be told before it draws on them again.
  cairo_surface_mark_dirty(target);
  cairo_t* cr = cairo_create(target);
  drawEyes(cr, l, eyeOpening(t));
  drawMouth(cr, l, mouth);
  if (!subtitle.empty()) drawCaption(cr, subtitle, spokenByte, width, height);
  cairo_destroy(cr);
  cairo_surface_flush(target);
}

cairo_surface_t* AvatarFace::background(int width, int height) {
  // The surface returned stays owned by this object and is valid until a call with another size
  // replaces it.
  if (background_ != nullptr && backgroundWidth_ == width && backgroundHeight_ == height) {
    return background_;
  }
  if (background_ != nullptr) cairo_surface_destroy(background_);
  background_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  backgroundWidth_ = width;
  backgroundHeight_ = height;
  const Layout l(width, height);
  cairo_t* cr = cairo_create(background_);

  // The opaque gradient covers the whole frame, which is what makes the finished picture opaque.
  // Later shapes cover earlier ones, so the order below matters.
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.80, 0.87, 0.95);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.45, 0.55, 0.72);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);

  // Shoulders and neck.
  ellipse(cr, l.cx, l.cy + 0.75 * l.u, 0.48 * l.u, 0.30 * l.u);
  cairo_set_source_rgb(cr, 0.20, 0.32, 0.55);
  cairo_fill(cr);
  cairo_rectangle(cr, l.cx - 0.09 * l.u, l.cy + 0.25 * l.u, 0.18 * l.u, 0.25 * l.u);
  cairo_set_source_rgb(cr, 0.93, 0.76, 0.64);
  cairo_fill(cr);

  // Hair behind, head, hair on top.
  ellipse(cr, l.cx, l.cy - 0.02 * l.u, 0.33 * l.u, 0.40 * l.u);
  cairo_set_source_rgb(cr, 0.16, 0.11, 0.09);
  cairo_fill(cr);
  ellipse(cr, l.cx, l.cy + 0.02 * l.u, 0.28 * l.u, 0.35 * l.u);
  cairo_set_source_rgb(cr, 0.96, 0.80, 0.68);
  cairo_fill(cr);
  // The fringe is clipped to an ellipse slightly larger than the head, 0.29 u against 0.28 u, so
  // it hides the skin's edge without spilling far past it.
  cairo_save(cr);
  ellipse(cr, l.cx, l.cy + 0.02 * l.u, 0.29 * l.u, 0.36 * l.u);
  cairo_clip(cr);
  ellipse(cr, l.cx - 0.08 * l.u, l.cy - 0.34 * l.u, 0.34 * l.u, 0.17 * l.u);
  cairo_set_source_rgb(cr, 0.16, 0.11, 0.09);
  cairo_fill(cr);
  cairo_restore(cr);

  // Brows, nose, cheeks.
  cairo_set_source_rgb(cr, 0.22, 0.15, 0.12);
  cairo_set_line_width(cr, 0.014 * l.u);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int side : {-1, 1}) {
    cairo_move_to(cr, l.cx + side * 0.06 * l.u, l.cy - 0.11 * l.u);
    cairo_curve_to(cr, l.cx + side * 0.09 * l.u, l.cy - 0.13 * l.u, l.cx + side * 0.13 * l.u,
                   l.cy - 0.13 * l.u, l.cx + side * 0.16 * l.u, l.cy - 0.11 * l.u);
  }
  cairo_stroke(cr);
  cairo_move_to(cr, l.cx, l.cy);
  cairo_curve_to(cr, l.cx - 0.02 * l.u, l.cy + 0.06 * l.u, l.cx - 0.03 * l.u, l.cy + 0.08 * l.u,
                 l.cx + 0.01 * l.u, l.cy + 0.085 * l.u);
  cairo_set_source_rgb(cr, 0.78, 0.58, 0.48);
  cairo_set_line_width(cr, 0.008 * l.u);
  cairo_stroke(cr);
  for (int side : {-1, 1}) {
    ellipse(cr, l.cx + side * 0.17 * l.u, l.cy + 0.09 * l.u, 0.05 * l.u, 0.03 * l.u);
  }
  cairo_set_source_rgba(cr, 0.95, 0.55, 0.55, 0.35);
  cairo_fill(cr);

  cairo_destroy(cr);
  cairo_surface_flush(background_);
  return background_;
}

// Where the caption box sits, for a frame of this size.
struct CaptionBox {
  double margin, padding, width;
  CaptionBox(int frameWidth, const Layout& l)
      : margin(0.04 * frameWidth), padding(0.02 * l.u), width(frameWidth - 2 * margin) {}
};

void AvatarFace::drawCaption(cairo_t* cr, const std::string& text, size_t spokenByte, int width,
                             int height) {
  layOutCaption(text, width, height);
  if (captionLines_.empty()) return;
  constexpr size_t kLinesShown = 3;
  const Layout l(width, height);
  const CaptionBox box(width, l);
  // The page of lines that holds the word being spoken.
  size_t line = 0;
  while (line + 1 < captionLines_.size() && captionLines_[line + 1].start <= spokenByte) ++line;
  const size_t first = line / kLinesShown * kLinesShown;
  const size_t last = std::min(first + kLinesShown, captionLines_.size()) - 1;
  const int top = captionLines_[first].top;
  const int textHeight = captionLines_[last].bottom - top;
  const double boxHeight = textHeight + 2 * box.padding;
  // The bottom edge is fixed at 95% of the height; a page with more lines grows upwards.
  const double y = height * 0.95 - boxHeight;

  roundedRect(cr, box.margin, y, box.width, boxHeight, 0.02 * l.u);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_fill(cr);
  cairo_save(cr);
  cairo_rectangle(cr, box.margin, y + box.padding, box.width, textHeight);
  cairo_clip(cr);
  // Shifts the full text layer up by the page's top, so its first line lands inside the box; the
  // clip hides the other pages.
  cairo_set_source_surface(cr, caption_, box.margin + box.padding, y + box.padding - top);
  cairo_paint(cr);
  cairo_restore(cr);
}

void AvatarFace::layOutCaption(const std::string& text, int width, int height) {
  // The spoken byte is not part of the key: moving to the next word only picks a page and needs no
  // new layout.
  if (caption_ != nullptr && captionText_ == text && captionWidth_ == width &&
      captionHeight_ == height) {
    return;
  }
  if (caption_ != nullptr) cairo_surface_destroy(caption_);
  caption_ = nullptr;
  captionLines_.clear();
  captionText_ = text;
  captionWidth_ = width;
  captionHeight_ = height;
  const Layout l(width, height);
  const CaptionBox box(width, l);
  // At least one pixel, as pango takes a negative width to mean no wrapping.
  const int textWidth = std::max(1, static_cast<int>(box.width - 2 * box.padding));

  PangoContext* context = pango_font_map_create_context(fontMap_);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  // An absolute size is in pixels, whatever the font resolution: 32.4 for a frame 720 wide and
  // 1280 high.
  pango_font_description_set_absolute_size(font, std::max(1.0, 0.045 * l.u) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, textWidth * PANGO_SCALE);
  // Breaks between words where it can, and inside a word that is too long for a line.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));

  PangoLayoutIter* lines = pango_layout_get_iter(layout);
  do {
    int top = 0, bottom = 0;
    pango_layout_iter_get_line_yrange(lines, &top, &bottom);
    const PangoLayoutLine* line = pango_layout_iter_get_line_readonly(lines);
    // The start index is a byte offset, so it compares directly with the spoken byte. Rounding
    // outwards keeps the page clip from shaving the glyphs.
    captionLines_.push_back({static_cast<size_t>(std::max(line->start_index, 0)),
                             PANGO_PIXELS_FLOOR(top), PANGO_PIXELS_CEIL(bottom)});
  } while (pango_layout_iter_next_line(lines));
  pango_layout_iter_free(lines);

  int layoutWidth = 0, layoutHeight = 0;
  pango_layout_get_pixel_size(layout, &layoutWidth, &layoutHeight);
  caption_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, textWidth, std::max(layoutHeight, 1));
  cairo_t* cr = cairo_create(caption_);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // The layout was made before there was a surface to draw on, so its context takes on this one's
  // settings and the layout is told to work itself out again.
  pango_cairo_update_context(cr, context);
  pango_layout_context_changed(layout);
  pango_cairo_show_layout(cr, layout);
  cairo_destroy(cr);
  cairo_surface_flush(caption_);
  g_object_unref(layout);
  g_object_unref(context);
}

}  // namespace dhsim
