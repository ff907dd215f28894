// A notification centre: observers register for a notification name and receive every
// notification of that name posted afterwards. The platform posts the keyboard's will-show
// and will-hide notifications here, with the keyboard's frame at the end of its animation.
//
//   token = center->addObserver(platform::kKeyboardWillShowNotification, weak_from_this(),
//                               [this](const platform::Notification& n) { keyBoardShow(); });
//
// Threads: observers are added and removed on any thread; post() may be called from any
// thread and never delivers synchronously: delivery runs on the centre's run loop (the main
// run loop unless another was given), to the observers registered at delivery time. An
// observer removed before or during a delivery is not called afterwards.
// Ownership: the centre holds the callbacks; an observer added with an owner is skipped and
// dropped once its owner has gone, so such a registration ends with its object. Centres are
// owned by std::shared_ptr; defaultCenter() lives for the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/Geometry.h"

namespace platform {

class RunLoop;

inline constexpr const char* kKeyboardWillShowNotification = "KeyboardWillShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "KeyboardWillHideNotification";

struct DHKIT_EXPORT Notification {
  Notification(std::string n, const Rect& frameEnd = {}, double duration = 0)
      : name(std::move(n)), keyboardFrameEnd(frameEnd), animationDuration(duration) {}

  std::string name;
  // Keyboard notifications: the keyboard's frame in screen coordinates when its animation
  // ends (zero rectangle for a hidden keyboard when the platform does not tell), and the
  // animation's length in seconds.
  Rect keyboardFrameEnd;
  double animationDuration = 0;
};

class DHKIT_EXPORT NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
 public:
  using Observer = std::function<void(const Notification&)>;
  // Identifies one registration; never 0.
  using Token = std::uint64_t;

  static std::shared_ptr<NotificationCenter> defaultCenter();
  // A centre of its own (tests). `loop` null: deliver on RunLoop::main() as it is at post time.
  static std::shared_ptr<NotificationCenter> create(std::shared_ptr<RunLoop> loop = nullptr);

  Token addObserver(std::string name, Observer observer);
  // Skipped and dropped once `owner` has expired.
  Token addObserver(std::string name, std::weak_ptr<const void> owner, Observer observer);
  // Unknown or already removed tokens are ignored.
  void removeObserver(Token token);
  // Registrations for `name` whose owner (if any) is still alive.
  size_t observerCount(const std::string& name) const;

  void post(Notification notification);

 private:
  explicit NotificationCenter(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  struct Entry {
    Token token;
    std::string name;
    bool hasOwner;
    std::weak_ptr<const void> owner;
    std::shared_ptr<const Observer> observer;
  };
  Token add(std::string name, bool hasOwner, std::weak_ptr<const void> owner, Observer observer);
  void deliver(const Notification& notification);
  bool isRegistered(Token token) const;

  const std::shared_ptr<RunLoop> loop_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Token nextToken_ = 1;
};

}  // namespace platform
