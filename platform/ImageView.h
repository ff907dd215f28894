// A view that shows an image, placed in its bounds by a content mode. The image is shared,
// not copied. The cover image of the session view and the local camera preview are image
// views.
//
// Main thread only; owned by std::shared_ptr like every view.
#pragma once

#include <memory>

#include "platform/Export.h"
#include "platform/Image.h"
#include "platform/View.h"

namespace platform {

enum class ContentMode {
  ScaleToFill,      // stretched to the bounds
  ScaleAspectFit,   // scaled uniformly until it fits, centred (bars on two sides)
  ScaleAspectFill,  // scaled uniformly until it covers the bounds, centred, overflow cut off
  Center,           // natural size, centred
  TopLeft,          // natural size, at the top-left corner
};

class DHKIT_EXPORT ImageView : public View {
 public:
  static std::shared_ptr<ImageView> create(const Rect& frame = {},
                                           std::shared_ptr<const Image> image = nullptr);
  explicit ImageView(const Rect& frame = {}, std::shared_ptr<const Image> image = nullptr);

  const std::shared_ptr<const Image>& image() const { return image_; }
  void setImage(std::shared_ptr<const Image> image);

  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode);

  // Where the image is drawn, in this view's bounds coordinates (may extend past the bounds
  // for ScaleAspectFill and the natural-size modes). The zero rectangle without an image.
  Rect imageRect() const;

 private:
  std::shared_ptr<const Image> image_;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
};

}  // namespace platform
