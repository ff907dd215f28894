/*
 * Maintains the view tree and asks the window's backend to redraw when something visible changes.
 * A parent keeps its children in subviews_ from back to front, and each child links back through
 * superview_; insert() and removeFromSuperview() must change both ends together. The four ways of
 * adding a subview go through insert(), which calls the overridable hooks around the relinking and
 * checks the tree again after them, because a hook may itself move views. Setters return early
 * when the value is unchanged, and otherwise end in setNeedsDisplay().
 */
#include "platform/View.h"

#include <cxxabi.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "platform/RunLoop.h"
#include "platform/Window.h"

// Built on assert(), so the check vanishes when NDEBUG is defined.
#define DH_ASSERT_MAIN_THREAD() assert(::platform::RunLoop::isMainThread())

namespace platform {

namespace {

// A view's own layer: passes its changes on to the view.
class ViewLayer final : public Layer {
 public:
  explicit ViewLayer(View* view) : view_(view) {}
  // Not owning; the view's destructor clears it, and didChange() then does nothing.
  View* view_;

 protected:
  void didChange() override {
    if (view_) view_->setNeedsDisplay();
  }
};

std::string className(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name if demangling fails. The buffer comes from malloc(), hence the
  // free() below, which accepts null.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::shared_ptr<View> View::create(const Rect& frame) { return std::make_shared<View>(frame); }

View::View(const Rect& frame) : frame_(frame), layer_(std::make_shared<ViewLayer>(this)) {
  DH_ASSERT_MAIN_THREAD();
}

// The layer is held by shared_ptr and may outlive the view, so its pointer back must be cut here.
// The cast relies on the constructor having made a ViewLayer.
View::~View() { static_cast<ViewLayer&>(*layer_).view_ = nullptr; }

void View::setFrame(const Rect& frame) {
  DH_ASSERT_MAIN_THREAD();
  if (frame_ == frame) return;
  frame_ = frame;
  setNeedsDisplay();
}

void View::setBounds(const Rect& bounds) {
  DH_ASSERT_MAIN_THREAD();
  Point c = center();
  // Resizing keeps the centre fixed: bounds of 40 by 20 around a centre of (60, 35) put the
  // frame's origin at (40, 25). The bounds' own origin is stored separately and doesn't move the
  // frame.
  Rect frame{c.x - bounds.width() / 2, c.y - bounds.height() / 2, bounds.width(), bounds.height()};
  if (frame_ == frame && boundsOrigin_ == bounds.origin) return;
  frame_ = frame;
  boundsOrigin_ = bounds.origin;
  setNeedsDisplay();
}

std::vector<std::shared_ptr<View>> View::subviewsInDrawingOrder() const {
  auto order = subviews_;
  // Sorts a copy, leaving subviews_ alone. Stability keeps sibling order for equal values: A, B, C
  // with zPosition 0, 1, 0 draw as A, C, B.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::shared_ptr<View>& a, const std::shared_ptr<View>& b) {
                     return a->layer()->zPosition() < b->layer()->zPosition();
                   });
  return order;
}

std::shared_ptr<Window> View::window() const {
  // Climbs parent by parent; a root that reaches this code has no window.
  auto parent = superview();
  return parent ? parent->window() : nullptr;
}

bool View::isDescendantOfView(const View* ancestor) const {
  if (!ancestor) return false;
  // A view counts as its own descendant, which insert() uses to refuse adding a view to itself.
  if (ancestor == this) return true;
  for (auto p = superview(); p; p = p->superview()) {
    if (p.get() == ancestor) return true;
  }
  return false;
}

void View::addSubview(std::shared_ptr<View> view) {
  insert(std::move(view), Place::Index, subviews_.size(), nullptr);
}

void View::insertSubviewAt(std::shared_ptr<View> view, size_t index) {
  insert(std::move(view), Place::Index, index, nullptr);
}

void View::insertSubviewAbove(std::shared_ptr<View> view, const std::shared_ptr<View>& sibling) {
  insert(std::move(view), Place::Above, 0, sibling);
}

void View::insertSubviewBelow(std::shared_ptr<View> view, const std::shared_ptr<View>& sibling) {
  insert(std::move(view), Place::Below, 0, sibling);
}

size_t View::indexOf(const View* child) const {
  for (size_t i = 0; i < subviews_.size(); ++i) {
    if (subviews_[i].get() == child) return i;
  }
  // The size stands for "not found", so callers compare against it before using the index.
  return subviews_.size();
}

// Turns a placement into a position between 0 and the size. With children A, B, C, above B gives 2
// and below B gives 1; an unknown or null sibling gives the front for Above and the back for
// Below.
size_t View::insertionIndex(Place place, size_t index, const View* sibling) const {
  switch (place) {
    case Place::Index:
      return std::min(index, subviews_.size());
    case Place::Above: {
      size_t i = sibling ? indexOf(sibling) : subviews_.size();
      return i == subviews_.size() ? i : i + 1;
    }
    case Place::Below: {
      size_t i = sibling ? indexOf(sibling) : subviews_.size();
      return i == subviews_.size() ? 0 : i;
    }
  }
  return subviews_.size();
}

void View::insert(std::shared_ptr<View> view, Place place, size_t index,
                  const std::shared_ptr<View>& sibling) {
  DH_ASSERT_MAIN_THREAD();
  // Adding an ancestor would close a cycle, and the upward walks would then never end.
  if (!view || isDescendantOfView(view.get())) return;
  auto self = weak_from_this().lock();
  assert(self && "views must be owned by std::shared_ptr");
  if (!self) return;

  auto old = view->superview();
  if (old.get() == this) {  // already a child: only the z-order changes
    // Erased before the new index is worked out, so the index refers to the shortened list: moving
    // A to index 2 in A, B, C gives B, C, A.
    subviews_.erase(subviews_.begin() + static_cast<std::ptrdiff_t>(indexOf(view.get())));
    subviews_.insert(subviews_.begin() +
                         static_cast<std::ptrdiff_t>(insertionIndex(place, index, sibling.get())),
                     view);
    setNeedsDisplay();
    return;
  }

  // Both windows are read before relinking, since window() follows the superview links. Moves
  // within one window skip the window hooks.
  auto newWindow = window();
  auto oldWindow = view->window();
  bool windowChanges = newWindow != oldWindow;
  view->willMoveToSuperview(self);
  if (windowChanges) notifyWillMoveToWindow(*view, newWindow);
  if (view->superview() != old) return;  // a hook moved the view
  if (old) {
    old->willRemoveSubview(view);
    // willRemoveSubview() may also have moved the view; erasing by index would then hit the wrong
    // place.
    if (view->superview() != old) return;
    old->subviews_.erase(old->subviews_.begin() +
                         static_cast<std::ptrdiff_t>(old->indexOf(view.get())));
    view->superview_.reset();
    old->setNeedsDisplay();
  }
  // Repeats the cycle check, as the tree may have changed since the first one.
  if (isDescendantOfView(view.get())) return;  // a hook made this view part of `view`
  subviews_.insert(
      subviews_.begin() + static_cast<std::ptrdiff_t>(insertionIndex(place, index, sibling.get())),
      view);
  // Both links are in place before the "did" hooks run, so these see the finished tree.
  view->superview_ = self;
  if (windowChanges) notifyDidMoveToWindow(*view);
  view->didMoveToSuperview();
  didAddSubview(view);
  setNeedsDisplay();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  DH_ASSERT_MAIN_THREAD();
  size_t i = indexOf(view.get());
  if (i == subviews_.size()) return;
  // Rotating the tail by one keeps the others in order: with i = 1, A, B, C, D becomes A, C, D, B.
  std::rotate(subviews_.begin() + static_cast<std::ptrdiff_t>(i),
              subviews_.begin() + static_cast<std::ptrdiff_t>(i) + 1, subviews_.end());
  setNeedsDisplay();
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
  DH_ASSERT_MAIN_THREAD();
  size_t i = indexOf(view.get());
  if (i == subviews_.size()) return;
  // The mirror case: with i = 2, A, B, C, D becomes C, A, B, D.
  std::rotate(subviews_.begin(), subviews_.begin() + static_cast<std::ptrdiff_t>(i),
              subviews_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  setNeedsDisplay();
}

void View::removeFromSuperview() {
  DH_ASSERT_MAIN_THREAD();
  auto parent = superview();
  if (!parent) return;
  auto self = shared_from_this();  // the parent may hold the last reference
  // Must be read while still attached; after the unlink the path to the window is gone.
  auto oldWindow = window();
  willMoveToSuperview(nullptr);
  if (oldWindow) notifyWillMoveToWindow(*this, nullptr);
  // Stops if a hook has already removed or moved this view.
  if (superview() != parent) return;
  parent->willRemoveSubview(self);
  if (superview() != parent) return;
  parent->subviews_.erase(parent->subviews_.begin() +
                          static_cast<std::ptrdiff_t>(parent->indexOf(this)));
  superview_.reset();
  if (oldWindow) notifyDidMoveToWindow(*this);
  didMoveToSuperview();
  parent->setNeedsDisplay();
}

void View::notifyWillMoveToWindow(View& root, const std::shared_ptr<Window>& window) {
  root.willMoveToWindow(window);
  // Parents are told before their children, down the whole subtree.
  for (const auto& child : root.subviews()) notifyWillMoveToWindow(*child, window);
}

void View::notifyDidMoveToWindow(View& root) {
  root.didMoveToWindow();
  for (const auto& child : root.subviews()) notifyDidMoveToWindow(*child);
}

void View::setHidden(bool hidden) {
  DH_ASSERT_MAIN_THREAD();
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  setNeedsDisplay();
}

void View::setBackgroundColor(const Color& color) {
  DH_ASSERT_MAIN_THREAD();
  if (backgroundColor_ == color) return;
  backgroundColor_ = color;
  setNeedsDisplay();
}

void View::setOpaque(bool opaque) {
  DH_ASSERT_MAIN_THREAD();
  if (opaque_ == opaque) return;
  opaque_ = opaque;
  setNeedsDisplay();
}

void View::setNeedsDisplay() {
  // Nothing is remembered for a view without a window or backend; the request is simply dropped.
  auto w = window();
  if (w && w->backend()) w->backend()->windowNeedsDisplay(*w);
}

std::string View::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  // typeid on the object gives the dynamic type, so a subclass shows its own name.
  return "<" + className(typeid(*this)) + ": " + address + "; frame = " + frame_.description() +
         ">";
}

// The hooks do nothing by default, so overrides needn't call them.
void View::willMoveToSuperview(const std::shared_ptr<View>&) {}
void View::didMoveToSuperview() {}
void View::willMoveToWindow(const std::shared_ptr<Window>&) {}
void View::didMoveToWindow() {}
void View::didAddSubview(const std::shared_ptr<View>&) {}
void View::willRemoveSubview(const std::shared_ptr<View>&) {}

}  // namespace platform
