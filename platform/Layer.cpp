/*
 * Keeps the layer tree and its change notices. Setters ignore equal values; real changes call
 * didChange(), which climbs from superlayer to superlayer until it reaches the root or an override
 * that handles it differently.
 */
#include "platform/Layer.h"

#include <algorithm>

namespace platform {

std::shared_ptr<Layer> Layer::create(const Rect& frame) { return std::make_shared<Layer>(frame); }

void Layer::setFrame(const Rect& frame) {
  if (frame_ == frame) return;
  frame_ = frame;
  didChange();
}

void Layer::setZPosition(double z) {
  if (zPosition_ == z) return;
  zPosition_ = z;
  didChange();
}

void Layer::setMasksToBounds(bool masks) {
  if (masksToBounds_ == masks) return;
  masksToBounds_ = masks;
  didChange();
}

void Layer::setHidden(bool hidden) {
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  didChange();
}

bool Layer::isAncestorOrSelf(const Layer* layer) const {
  // For a layer not owned by a shared_ptr the lock gives null and the loop is skipped, so the
  // final comparison still covers the layer itself.
  for (auto p = weak_from_this().lock(); p; p = p->superlayer()) {
    if (p.get() == layer) return true;
  }
  return this == layer;
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
  insertSublayerAt(std::move(layer), sublayers_.size());
}

void Layer::insertSublayerAt(std::shared_ptr<Layer> layer, size_t index) {
  // A cycle would keep its layers alive through their strong references and make didChange()
  // recurse without end.
  if (!layer || isAncestorOrSelf(layer.get())) return;
  layer->removeFromSuperlayer();
  // Clamped only after the removal, which may have shortened this same list: moving the first of
  // three sublayers to index 3 leaves two, so the index becomes 2.
  index = std::min(index, sublayers_.size());
  layer->superlayer_ = weak_from_this();
  sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), layer);
  didChange();
}

void Layer::removeFromSuperlayer() {
  auto parent = superlayer_.lock();
  superlayer_.reset();
  if (!parent) return;
  auto self = weak_from_this().lock();  // keeps this layer alive while the parent lets go
  auto& list = parent->sublayers_;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [this](const std::shared_ptr<Layer>& l) { return l.get() == this; }),
             list.end());
  parent->didChange();
}

std::string Layer::description() const { return "<Layer; frame = " + frame_.description() + ">"; }

void Layer::didChange() {
  if (auto parent = superlayer_.lock()) parent->didChange();
}

}  // namespace platform
