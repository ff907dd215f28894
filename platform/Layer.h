// A layer: the drawing surface behind a view, and the building block of content that is not a
// view (a camera preview, for example). Every view owns one layer (View::layer()); further
// layers may be added on top of it as sublayers, drawn in order over the view's own content.
// A layer's zPosition orders the views among their siblings: a sibling with a higher value is
// drawn above one with a lower value, whatever their order in the parent's child list.
//
// Main thread only. Owned by std::shared_ptr; a layer holds its sublayers strongly and its
// superlayer weakly. Subclasses (a camera preview layer) add their own content.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/Geometry.h"

namespace platform {

class DHKIT_EXPORT Layer : public std::enable_shared_from_this<Layer> {
 public:
  static std::shared_ptr<Layer> create(const Rect& frame = {});
  explicit Layer(const Rect& frame = {}) : frame_(frame) {}
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Frame in the coordinates of the superlayer (for a view's own layer: unused, the view's
  // frame holds).
  Rect frame() const { return frame_; }
  virtual void setFrame(const Rect& frame);

  double zPosition() const { return zPosition_; }
  void setZPosition(double z);

  // Content and sublayers are cut off at the layer's bounds.
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool masks);

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);

  // Sublayers, back to front. Adding a layer that already has a superlayer moves it; adding
  // this layer or one of its ancestors is ignored.
  std::vector<std::shared_ptr<Layer>> sublayers() const { return sublayers_; }
  std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }
  void addSublayer(std::shared_ptr<Layer> layer);
  void insertSublayerAt(std::shared_ptr<Layer> layer, size_t index);
  void removeFromSuperlayer();

  virtual std::string description() const;

 protected:
  // Called after any change of this layer or of its sublayers. The default passes it on to
  // the superlayer; a view's own layer tells its view (which tells its window's backend).
  virtual void didChange();

 private:
  bool isAncestorOrSelf(const Layer* layer) const;

  Rect frame_;
  double zPosition_ = 0;
  bool masksToBounds_ = false;
  bool hidden_ = false;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
};

}  // namespace platform
