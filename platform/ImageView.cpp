/*
 * Holds a shared image and a content mode, asks for a redraw when either is replaced, and works
 * out from them and the bounds where the image goes.
 */
#include "platform/ImageView.h"

#include <algorithm>

namespace platform {

std::shared_ptr<ImageView> ImageView::create(const Rect& frame,
                                             std::shared_ptr<const Image> image) {
  return std::make_shared<ImageView>(frame, std::move(image));
}

ImageView::ImageView(const Rect& frame, std::shared_ptr<const Image> image)
    : View(frame), image_(std::move(image)) {}

void ImageView::setImage(std::shared_ptr<const Image> image) {
  // Compares pointers, not pixels: a different Image object with equal content still causes a
  // redraw.
  if (image_ == image) return;
  image_ = std::move(image);
  setNeedsDisplay();
}

void ImageView::setContentMode(ContentMode mode) {
  if (contentMode_ == mode) return;
  contentMode_ = mode;
  setNeedsDisplay();
}

Rect ImageView::imageRect() const {
  // Also keeps the scale divisions below from dividing by zero.
  if (!image_ || image_->isEmpty()) return Rect{};
  Rect b = bounds();
  double w = image_->width();
  double h = image_->height();
  switch (contentMode_) {
    case ContentMode::ScaleToFill:
      return b;
    case ContentMode::ScaleAspectFit:
    case ContentMode::ScaleAspectFill: {
      double sx = b.width() / w;
      double sy = b.height() / h;
      // A 200x100 image in 100x100 bounds has sx = 0.5 and sy = 1. Fit takes 0.5 and gives 100x50
      // at y = 25; fill takes 1 and gives 200x100 at x = -50.
      double s = contentMode_ == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
      double dw = w * s;
      double dh = h * s;
      return Rect{b.x() + (b.width() - dw) / 2, b.y() + (b.height() - dh) / 2, dw, dh};
    }
    case ContentMode::Center:
      return Rect{b.x() + (b.width() - w) / 2, b.y() + (b.height() - h) / 2, w, h};
    case ContentMode::TopLeft:
      return Rect{b.x(), b.y(), w, h};
  }
  return b;
}

}  // namespace platform
