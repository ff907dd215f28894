// A view: a rectangle on the screen with its own content, a layer, and child views in z-order.
// The user-interface toolkit's base class; session views, RTC views, image views and web
// views derive from it and override the hooks below.
//
//   auto root = platform::Window::create({0, 0, 400, 800});
//   auto view = std::make_shared<MyView>(platform::Rect{0, 0, 400, 800});
//   root->addSubview(view);      // view->willMoveToSuperview(root) ... didMoveToSuperview()
//   view->removeFromSuperview(); // MyView's override tears down, the base detaches
//
// Ownership: views are always owned by std::shared_ptr (create them with std::make_shared or
// a create() function); a view holds its children strongly and its parent weakly, so a child
// that outlives its parent sees superview() == nullptr. Destroying a view runs no hooks on its
// children; children that nothing else holds are destroyed with it.
//
// Hooks, in the order the toolkit runs them:
//   adding to a parent:    willMoveToSuperview(parent), willMoveToWindow(window)*, [attach],
//                          didMoveToWindow()*, didMoveToSuperview(), parent->didAddSubview()
//   removeFromSuperview(): willMoveToSuperview(nullptr), willMoveToWindow(nullptr)*,
//                          parent->willRemoveSubview(), [detach], didMoveToWindow()*,
//                          didMoveToSuperview()
//   (* only when the window changes; run on the view and on all its descendants.)
// removeFromSuperview() is itself virtual: a subclass overrides it to log, calls
// View::removeFromSuperview() to detach, then tears down. Moving a view to another parent
// with addSubview() detaches it from the old one without calling removeFromSuperview().
// Adding a child that is already a child of this view only moves it in the z-order.
// Hooks may change the hierarchy; the operation then stops where the hook left it.
//
// Main thread only (checked in debug builds).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/Color.h"
#include "platform/Export.h"
#include "platform/Geometry.h"
#include "platform/Layer.h"

namespace platform {

class Window;

class DHKIT_EXPORT View : public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> create(const Rect& frame = {});
  explicit View(const Rect& frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // --- Geometry. The frame is in the parent's coordinates; the bounds in the view's own
  // (origin: the scroll offset of the content, normally 0, 0; size: the frame's size).
  Rect frame() const { return frame_; }
  virtual void setFrame(const Rect& frame);
  Rect bounds() const { return Rect{boundsOrigin_, frame_.size}; }
  // Changes the size around the centre of the frame, and the content offset.
  virtual void setBounds(const Rect& bounds);
  Point center() const { return Point{frame_.midX(), frame_.midY()}; }

  // --- Hierarchy.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  // Children, back to front (the last one is on top).
  std::vector<std::shared_ptr<View>> subviews() const { return subviews_; }
  // Children in the order they are drawn: by their layers' zPosition, then by child order.
  std::vector<std::shared_ptr<View>> subviewsInDrawingOrder() const;
  // The window this view is shown in (walking up the parents), or nullptr when it is not
  // attached to one.
  virtual std::shared_ptr<Window> window() const;
  // True when `ancestor` is this view or one of its parents.
  bool isDescendantOfView(const View* ancestor) const;

  // Adds `view` on top of the children. A null view, this view or one of its ancestors is
  // ignored.
  void addSubview(std::shared_ptr<View> view);
  // Inserts at `index` of the child list (clamped to the end).
  void insertSubviewAt(std::shared_ptr<View> view, size_t index);
  // Inserts just above / below `sibling`; on top / at the bottom when `sibling` is not a child.
  void insertSubviewAbove(std::shared_ptr<View> view, const std::shared_ptr<View>& sibling);
  void insertSubviewBelow(std::shared_ptr<View> view, const std::shared_ptr<View>& sibling);
  // Reorders a child; does nothing when `view` is not a child. No hooks run.
  void bringSubviewToFront(const std::shared_ptr<View>& view);
  void sendSubviewToBack(const std::shared_ptr<View>& view);
  // Detaches this view from its parent (see the hook order above). Does nothing without a
  // parent. The view stays alive until the call returns even if the parent held it alone.
  virtual void removeFromSuperview();

  // --- Appearance and input.
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // Content and children are cut off at the bounds (the layer's masksToBounds).
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }
  // Clear by default: the content behind shows through.
  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const Color& color);
  // A hint to the renderer that the view fills its bounds with opaque content. Default true.
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque);
  // Whether touches and clicks reach this view (and its children). Default true.
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  // The view's own layer; never null. Its zPosition orders this view among its siblings.
  const std::shared_ptr<Layer>& layer() const { return layer_; }

  // Asks the window's backend to draw again. Called by every setter here; subclasses call it
  // when their content changes. No effect outside a window or without a backend.
  void setNeedsDisplay();

  // "<ClassName: 0x...; frame = (x, y, width, height)>" (for log lines with "%@").
  virtual std::string description() const;

 protected:
  // The attach hook: called before the view moves to `newSuperview`, or to none (nullptr).
  virtual void willMoveToSuperview(const std::shared_ptr<View>& newSuperview);
  virtual void didMoveToSuperview();
  // Called when the view (or an ancestor) moves into another window, or out of any (nullptr).
  virtual void willMoveToWindow(const std::shared_ptr<Window>& newWindow);
  virtual void didMoveToWindow();
  virtual void didAddSubview(const std::shared_ptr<View>& subview);
  virtual void willRemoveSubview(const std::shared_ptr<View>& subview);

 private:
  enum class Place { Index, Above, Below };
  void insert(std::shared_ptr<View> view, Place place, size_t index,
              const std::shared_ptr<View>& sibling);
  size_t indexOf(const View* child) const;  // subviews_.size() when not a child
  size_t insertionIndex(Place place, size_t index, const View* sibling) const;
  static void notifyWillMoveToWindow(View& root, const std::shared_ptr<Window>& window);
  static void notifyDidMoveToWindow(View& root);

  Rect frame_;
  Point boundsOrigin_;
  bool hidden_ = false;
  bool opaque_ = true;
  bool userInteractionEnabled_ = true;
  Color backgroundColor_ = Color::clear();
  std::shared_ptr<Layer> layer_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
};

}  // namespace platform
