/*
 * Tests the view tree: child order, ownership, attach and detach hooks, geometry, redraw requests,
 * and the layers underneath. RecordingView writes its hooks into a log that several views share,
 * so a test can compare the order of calls across a whole subtree with one expected list.
 * TearDownView adds its own removal behaviour on top of that. The ordering tests use Family, a
 * parent with three children and one unattached view.
 */
#include "platform/View.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Window.h"

using platform::Rect;
using platform::View;
using platform::Window;

namespace {

using Log = std::vector<std::string>;

// Records every hook as "<name>.<hook>[:<argument>]".
class RecordingView : public View {
 public:
  // The log is shared between views on purpose: one list shows how the hooks of a parent and its
  // children interleave.
  RecordingView(std::string name, std::shared_ptr<Log> log, Rect frame = {})
      : View(frame), name_(std::move(name)), log_(std::move(log)) {}
  const std::string& name() const { return name_; }

 protected:
  void willMoveToSuperview(const std::shared_ptr<View>& parent) override {
    log_->push_back(name_ + ".willMoveToSuperview:" + nameOf(parent.get()));
  }
  void didMoveToSuperview() override {
    // The "did" hooks have no argument and ask the view for its current state, so the log proves
    // that the change is already visible when the hook runs.
    log_->push_back(name_ + ".didMoveToSuperview:" + nameOf(superview().get()));
  }
  void willMoveToWindow(const std::shared_ptr<Window>& window) override {
    log_->push_back(name_ + ".willMoveToWindow:" + (window ? "window" : "null"));
  }
  void didMoveToWindow() override {
    log_->push_back(name_ + ".didMoveToWindow:" + (window() ? "window" : "null"));
  }
  void didAddSubview(const std::shared_ptr<View>& v) override {
    log_->push_back(name_ + ".didAddSubview:" + nameOf(v.get()));
  }
  void willRemoveSubview(const std::shared_ptr<View>& v) override {
    log_->push_back(name_ + ".willRemoveSubview:" + nameOf(v.get()));
  }

  // A RecordingView gives its own name, a window gives "window", any other view gives "view" and
  // null gives "null". The window test works because Window is itself a View, which is also why a
  // window can be logged as a superview.
  static std::string nameOf(const View* v) {
    if (!v) return "null";
    if (auto r = dynamic_cast<const RecordingView*>(v)) return r->name();
    return dynamic_cast<const Window*>(v) ? "window" : "view";
  }

  std::string name_;
  std::shared_ptr<Log> log_;
};

// A view that tears itself down when removed, the way session and web views do: it logs,
// lets the base detach it, then removes its own children.
class TearDownView : public RecordingView {
 public:
  using RecordingView::RecordingView;
  void removeFromSuperview() override {
    // Logged on both sides of the base call, so a normal removal reads attached=1 here and
    // attached=0 at destroy. The children are removed only after this view has been detached.
    log_->push_back(name_ + ".removeFromSuperview:attached=" + (superview() ? "1" : "0"));
    View::removeFromSuperview();
    log_->push_back(name_ + ".destroy:attached=" + (superview() ? "1" : "0"));
    for (const auto& child : subviews()) child->removeFromSuperview();
  }
};

// Plain pointers make a child list easy to compare with a literal. They own nothing, so the result
// is good only while the views are alive.
std::vector<View*> raw(const std::vector<std::shared_ptr<View>>& views) {
  std::vector<View*> out;
  for (const auto& v : views) out.push_back(v.get());
  return out;
}

}  // namespace

// A parent with children a, b, c (back to front) and a stranger d.
struct Family {
  std::shared_ptr<View> parent = View::create();
  std::shared_ptr<View> a = View::create(), b = View::create(), c = View::create(),
                        d = View::create();
  // Each add goes on top, which gives a, b, c from back to front. d stays without a parent so that
  // tests can insert it.
  Family() {
    parent->addSubview(a);
    parent->addSubview(b);
    parent->addSubview(c);
  }
};

class ViewOrderTest : public ::testing::Test, public Family {};

TEST_F(ViewOrderTest, InsertionPlacesChildrenInZOrder) {
  struct Case {
    const char* what;
    std::function<void(Family&)> act;
    std::vector<std::string> want;  // back to front
  };
  // Indexes count from the back, so 1 puts d between a and b, and 99 is treated as the top. When
  // the reference view is not a child, "above" falls back to the top and "below" to the bottom;
  // the "below" case passes null as that reference. Bringing a non-child to the front changes
  // nothing and does not add it.
  const std::vector<Case> cases = {
      {"add on top", [](Family& t) { t.parent->addSubview(t.d); }, {"a", "b", "c", "d"}},
      {"insert at 1", [](Family& t) { t.parent->insertSubviewAt(t.d, 1); }, {"a", "d", "b", "c"}},
      {"insert at past the end",
       [](Family& t) { t.parent->insertSubviewAt(t.d, 99); },
       {"a", "b", "c", "d"}},
      {"above a", [](Family& t) { t.parent->insertSubviewAbove(t.d, t.a); }, {"a", "d", "b", "c"}},
      {"below a", [](Family& t) { t.parent->insertSubviewBelow(t.d, t.a); }, {"d", "a", "b", "c"}},
      {"above a stranger",
       [](Family& t) { t.parent->insertSubviewAbove(t.d, View::create()); },
       {"a", "b", "c", "d"}},
      {"below a stranger",
       [](Family& t) { t.parent->insertSubviewBelow(t.d, nullptr); },
       {"d", "a", "b", "c"}},
      {"bring a to front", [](Family& t) { t.parent->bringSubviewToFront(t.a); }, {"b", "c", "a"}},
      {"send c to back", [](Family& t) { t.parent->sendSubviewToBack(t.c); }, {"c", "a", "b"}},
      {"re-add a child moves it on top",
       [](Family& t) { t.parent->addSubview(t.a); },
       {"b", "c", "a"}},
      {"move a child below another",
       [](Family& t) { t.parent->insertSubviewBelow(t.c, t.a); },
       {"c", "a", "b"}},
      {"bring a stranger to front",
       [](Family& t) { t.parent->bringSubviewToFront(t.d); },
       {"a", "b", "c"}},
      {"remove b", [](Family& t) { t.b->removeFromSuperview(); }, {"a", "c"}},
  };
  for (const auto& tc : cases) {
    // A fresh family for each case, so one case's moves cannot change the starting order of the
    // next. The fixture's own family is not used in this test.
    Family t;
    tc.act(t);
    std::vector<std::string> got;
    for (auto* v : raw(t.parent->subviews())) {
      // Turns pointers back into letters so that a mismatch prints readably. "?" would mean a
      // child that came from outside the family.
      got.push_back(v == t.a.get()   ? "a"
                    : v == t.b.get() ? "b"
                    : v == t.c.get() ? "c"
                    : v == t.d.get() ? "d"
                                     : "?");
    }
    EXPECT_EQ(got, tc.want) << tc.what;
    // The order alone is not enough: each listed child must also point back to this parent.
    for (const auto& child : t.parent->subviews()) EXPECT_EQ(child->superview(), t.parent);
  }
}

TEST_F(ViewOrderTest, DrawingOrderFollowsZPositionThenChildOrder) {
  a->layer()->setZPosition(1.0);  // as the widget's web view does: above its siblings
  // b and c share the default position and keep their child order, and a is drawn last because 1
  // is higher. The child list itself must not be reordered by this.
  EXPECT_EQ(raw(parent->subviewsInDrawingOrder()), (std::vector<View*>{b.get(), c.get(), a.get()}));
  EXPECT_EQ(raw(parent->subviews()), (std::vector<View*>{a.get(), b.get(), c.get()}));
  c->layer()->setZPosition(-1.0);
  // Positions are now c = -1, b = 0 and a = 1, so drawing order is the exact reverse of child
  // order.
  EXPECT_EQ(raw(parent->subviewsInDrawingOrder()), (std::vector<View*>{c.get(), b.get(), a.get()}));
}

TEST_F(ViewOrderTest, CyclesAndNullAreIgnored) {
  a->addSubview(d);
  // The chain is parent, a, d. Putting parent under d would close a loop, so the call must leave
  // both the child list and the superview as they were.
  d->addSubview(parent);  // parent is an ancestor of d
  a->addSubview(a);
  a->addSubview(nullptr);
  EXPECT_EQ(parent->superview(), nullptr);
  EXPECT_EQ(raw(a->subviews()), (std::vector<View*>{d.get()}));
  EXPECT_TRUE(d->isDescendantOfView(parent.get()));
  EXPECT_FALSE(parent->isDescendantOfView(d.get()));
}

TEST(ViewTest, ParentIsHeldWeaklyChildrenStrongly) {
  auto child = View::create();
  std::weak_ptr<View> onlyChild;
  std::weak_ptr<View> weakParent;
  {
    auto parent = View::create();
    parent->addSubview(child);
    auto inner = View::create();
    onlyChild = inner;
    parent->addSubview(inner);
    weakParent = parent;
    // Drops the test's own reference, so the next check passes only if the parent holds one.
    inner.reset();
    EXPECT_FALSE(onlyChild.expired());  // the parent keeps it
    EXPECT_EQ(child->superview(), parent);
  }
  EXPECT_TRUE(weakParent.expired());  // a child does not keep its parent alive
  EXPECT_TRUE(onlyChild.expired());
  // Once the parent is gone the child reports no superview, instead of a pointer to a dead view.
  EXPECT_EQ(child->superview(), nullptr);
  auto other = View::create();
  other->addSubview(child);  // a child whose parent went away can be added again
  EXPECT_EQ(child->superview(), other);
}

TEST(ViewTest, AttachHooksRunInOrderAndWindowReachesDescendants) {
  auto log = std::make_shared<Log>();
  auto window = Window::create({0, 0, 400, 800});
  auto host = std::make_shared<RecordingView>("host", log);
  auto inner = std::make_shared<RecordingView>("inner", log);
  host->addSubview(inner);
  // host is not in a window yet, so no window hooks appear here, only the superview pair followed
  // by the parent's didAddSubview.
  EXPECT_EQ(*log, (Log{"inner.willMoveToSuperview:host", "inner.didMoveToSuperview:host",
                       "host.didAddSubview:inner"}));
  EXPECT_EQ(inner->window(), nullptr);

  log->clear();
  window->addSubview(host);
  // The superview hooks enclose the window hooks. Within those, every "will" comes before any
  // "did", and the parent comes before its child. inner hears only about the window because its
  // superview has not changed. The window is not a RecordingView, so it logs no didAddSubview.
  EXPECT_EQ(*log, (Log{"host.willMoveToSuperview:window", "host.willMoveToWindow:window",
                       "inner.willMoveToWindow:window", "host.didMoveToWindow:window",
                       "inner.didMoveToWindow:window", "host.didMoveToSuperview:window"}));
  EXPECT_EQ(inner->window(), window);
  // A window counts as being in itself, so code that walks up from any view gets a consistent
  // answer.
  EXPECT_EQ(window->window(), window);

  log->clear();
  host->removeFromSuperview();
  EXPECT_EQ(*log, (Log{"host.willMoveToSuperview:null", "host.willMoveToWindow:null",
                       "inner.willMoveToWindow:null", "host.didMoveToWindow:null",
                       "inner.didMoveToWindow:null", "host.didMoveToSuperview:null"}));
  EXPECT_EQ(inner->window(), nullptr);

  log->clear();
  host->removeFromSuperview();  // no parent: nothing happens
  EXPECT_TRUE(log->empty());
}

TEST(ViewTest, MovingToAnotherParentDetachesWithoutTheRemovalHook) {
  auto log = std::make_shared<Log>();
  auto first = std::make_shared<RecordingView>("first", log);
  auto second = std::make_shared<RecordingView>("second", log);
  auto child = std::make_shared<TearDownView>("child", log);
  first->addSubview(child);
  log->clear();
  second->addSubview(child);
  // child is a TearDownView, so a move that went through its removeFromSuperview would log that
  // and tear it down. The old parent hears of the loss after the child's "will" hook and before
  // its "did" hook.
  EXPECT_EQ(*log, (Log{"child.willMoveToSuperview:second", "first.willRemoveSubview:child",
                       "child.didMoveToSuperview:second", "second.didAddSubview:child"}));
  EXPECT_TRUE(first->subviews().empty());
  log->clear();
  second->addSubview(child);  // already a child: only the order changes
  EXPECT_TRUE(log->empty());
}

TEST(ViewTest, RemovalHookTearsDownAfterTheBaseDetaches) {
  auto log = std::make_shared<Log>();
  auto window = Window::create();
  std::weak_ptr<View> weakOuter, weakInner;
  {
    // The local references end with this scope. After it the window owns outer, outer owns inner,
    // and the test keeps only weak pointers.
    auto outer = std::make_shared<TearDownView>("outer", log);
    auto inner = std::make_shared<TearDownView>("inner", log);
    outer->addSubview(inner);
    window->addSubview(outer);
    weakOuter = outer;
    weakInner = inner;
  }
  log->clear();
  // The window holds the only reference to outer; the removal keeps it alive until it returns.
  weakOuter.lock()->removeFromSuperview();
  // inner stays a child of outer while outer leaves the window, so at first it hears only the
  // window hooks. Its own removal comes after outer's destroy line, still starts attached, and
  // brings no window hooks because it is already outside the window.
  EXPECT_EQ(*log, (Log{"outer.removeFromSuperview:attached=1", "outer.willMoveToSuperview:null",
                       "outer.willMoveToWindow:null", "inner.willMoveToWindow:null",
                       "outer.didMoveToWindow:null", "inner.didMoveToWindow:null",
                       "outer.didMoveToSuperview:null", "outer.destroy:attached=0",
                       "inner.removeFromSuperview:attached=1", "inner.willMoveToSuperview:null",
                       "outer.willRemoveSubview:inner", "inner.didMoveToSuperview:null",
                       "inner.destroy:attached=0"}))
      << ::testing::PrintToString(*log);
  // The temporary reference from lock() ended with the statement above, so a view that survived to
  // here would be held by something left behind.
  EXPECT_TRUE(weakOuter.expired());
  EXPECT_TRUE(weakInner.expired());
  EXPECT_TRUE(window->subviews().empty());
}

TEST(ViewTest, HookThatMovesTheViewElsewhereWins) {
  auto log = std::make_shared<Log>();
  auto elsewhere = View::create();
  class Redirect : public RecordingView {
   public:
    using RecordingView::RecordingView;
    std::weak_ptr<View> target;  // weak: the target will hold this view

   protected:
    void willMoveToSuperview(const std::shared_ptr<View>& parent) override {
      RecordingView::willMoveToSuperview(parent);
      auto t = target.lock();
      // The null check lets removals through. The comparison with t ends the recursion: the nested
      // addSubview calls this hook again with the target as parent, and without the test it would
      // redirect forever.
      if (parent && t && parent != t) t->addSubview(shared_from_this());
    }
  };
  auto view = std::make_shared<Redirect>("v", log);
  view->target = elsewhere;
  auto parent = View::create();
  // By the time the hook returns, the view already belongs to elsewhere. The outer addSubview has
  // to notice that and give up, or the view would end up listed under two parents.
  parent->addSubview(view);
  EXPECT_EQ(view->superview(), elsewhere);
  EXPECT_TRUE(parent->subviews().empty());
  EXPECT_EQ(elsewhere->subviews().size(), 1u);
}

TEST(ViewTest, GeometryAndAppearance) {
  auto v = View::create({10, 20, 100, 50});
  EXPECT_EQ(v->bounds(), Rect(0, 0, 100, 50));
  v->setBounds({0, 5, 60, 30});  // keeps the centre (60, 45)
  // The centre of the first frame is 10 + 100 / 2 = 60 and 20 + 50 / 2 = 45. A 60 by 30 size
  // around it starts at 60 - 30 = 30 and 45 - 15 = 30. The bounds origin (0, 5) does not shift the
  // frame.
  EXPECT_EQ(v->frame(), Rect(30, 30, 60, 30));
  EXPECT_EQ(v->bounds(), Rect(0, 5, 60, 30));
  v->setFrame({0, 0, 10, 10});
  // Setting the frame changes the size of the bounds but keeps their origin, so the 5 from
  // setBounds survives.
  EXPECT_EQ(v->bounds(), Rect(0, 5, 10, 10));

  EXPECT_TRUE(v->backgroundColor().isClear());
  EXPECT_TRUE(v->isOpaque());
  EXPECT_TRUE(v->isUserInteractionEnabled());
  EXPECT_FALSE(v->isHidden());
  v->setClipsToBounds(true);
  EXPECT_TRUE(v->clipsToBounds());
  EXPECT_TRUE(v->layer()->masksToBounds());
  EXPECT_NE(v->description().find("<View: 0x"), std::string::npos);
  EXPECT_NE(v->description().find("frame = (0, 0, 10, 10)"), std::string::npos);
}

TEST(ViewTest, ChangesInsideAWindowAskItsBackendToRedraw) {
  struct CountingBackend : platform::WindowBackend {
    int redraws = 0;
    int shows = 0;
    void windowNeedsDisplay(Window&) override { ++redraws; }
    void windowDidShow(Window&) override { ++shows; }
  };
  auto backend = std::make_shared<CountingBackend>();
  auto window = Window::create({0, 0, 100, 100});
  window->setBackend(backend);
  auto v = View::create();
  v->setHidden(true);  // not in a window yet
  EXPECT_EQ(backend->redraws, 0);
  window->addSubview(v);
  // How many redraws one add causes is left open. The count is taken as a baseline, and only later
  // changes are counted exactly.
  int afterAdd = backend->redraws;
  EXPECT_GT(afterAdd, 0);
  v->setHidden(false);
  v->setHidden(false);  // no change, no redraw
  v->setBackgroundColor(platform::Color::black());
  v->layer()->setZPosition(2);
  auto sub = platform::Layer::create({0, 0, 5, 5});
  v->layer()->addSublayer(sub);
  sub->setFrame({1, 1, 5, 5});
  // The five are the first setHidden(false), the background colour, the z position, adding the
  // sublayer and moving it. The last one shows that a change in a nested layer finds its way up to
  // the window's backend.
  EXPECT_EQ(backend->redraws, afterAdd + 5);
  window->makeKeyAndVisible();
  EXPECT_EQ(backend->shows, 1);
  EXPECT_TRUE(window->isVisible());
}

TEST(LayerTest, SublayersInOrderWithWeakSuperlayer) {
  auto root = platform::Layer::create();
  auto a = platform::Layer::create(), b = platform::Layer::create();
  root->addSublayer(a);
  // Index 0 is the back, so b goes beneath a although it was added later.
  root->insertSublayerAt(b, 0);
  EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<platform::Layer>>{b, a}));
  EXPECT_EQ(a->superlayer(), root);
  a->addSublayer(root);  // a cycle: ignored
  EXPECT_EQ(root->superlayer(), nullptr);
  auto other = platform::Layer::create();
  // Adding a layer elsewhere takes it out of its old superlayer, so root is left with b alone.
  other->addSublayer(a);  // moves
  EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<platform::Layer>>{b}));
  // This was the last strong reference to root. Had the cycle above been accepted, a would still
  // own it and b would still see a superlayer.
  root.reset();
  EXPECT_EQ(b->superlayer(), nullptr);
}
