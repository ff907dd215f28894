/*
 * Registers observers by name and delivers notifications to them through a run loop. post() only
 * queues a delivery, so it returns without having called observers itself. When the loop runs it,
 * deliver() copies the matching entries under the mutex and calls them with the mutex released, in
 * order of registration. Observers can therefore add, remove or post from inside their call
 * without deadlock.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

#include "platform/RunLoop.h"

namespace platform {

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
  static auto* center = new std::shared_ptr<NotificationCenter>(create());  // never destroyed
  return *center;
}

std::shared_ptr<NotificationCenter> NotificationCenter::create(std::shared_ptr<RunLoop> loop) {
  return std::shared_ptr<NotificationCenter>(new NotificationCenter(std::move(loop)));
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  // The flag is needed because an empty weak_ptr also reports expired; without it, observers
  // registered with no owner would be dropped as if theirs had gone.
  return add(std::move(name), false, {}, std::move(observer));
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name,
                                                          std::weak_ptr<const void> owner,
                                                          Observer observer) {
  return add(std::move(name), true, std::move(owner), std::move(observer));
}

NotificationCenter::Token NotificationCenter::add(std::string name, bool hasOwner,
                                                  std::weak_ptr<const void> owner,
                                                  Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Registrations whose owner has gone are dropped here, so they do not pile up.
  std::erase_if(entries_, [](const Entry& e) { return e.hasOwner && e.owner.expired(); });
  Token token = nextToken_++;
  entries_.push_back(Entry{token, std::move(name), hasOwner, std::move(owner),
                           std::make_shared<const Observer>(std::move(observer))});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  // Declared before the lock so that it is destroyed after it. Destroying the observer may run
  // destructors of what it captured, and one that calls back into this centre would otherwise
  // block on the mutex.
  std::shared_ptr<const Observer> released;  // destroyed after the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [token](const Entry& e) { return e.token == token; });
  if (it == entries_.end()) return;
  released = std::move(it->observer);
  entries_.erase(it);
}

size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // Entries with a dead owner can stay in the list until the next add() or deliver(), so they
    // are left out of the count here.
    return e.name == name && !(e.hasOwner && e.owner.expired());
  }));
}

bool NotificationCenter::isRegistered(Token token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(Notification notification) {
  // A centre without a loop of its own delivers on the main loop.
  auto loop = loop_ ? loop_ : RunLoop::main();
  // The pending delivery does not keep the centre alive.
  loop->post([weak = weak_from_this(), n = std::move(notification)] {
    if (auto self = weak.lock()) self->deliver(n);
  });
}

void NotificationCenter::deliver(const Notification& notification) {
  struct Target {
    Token token;
    bool hasOwner;
    std::weak_ptr<const void> owner;
    // Shared with the entry, so an observer that removes itself during its call is not destroyed
    // while still running.
    std::shared_ptr<const Observer> observer;
  };
  // Works on a copy because an observer may change entries_ during its call. One added meanwhile
  // is not in the copy and first hears a later delivery.
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.hasOwner && e.owner.expired(); });
    for (const auto& e : entries_) {
      if (e.name == notification.name)
        targets.push_back({e.token, e.hasOwner, e.owner, e.observer});
    }
  }
  for (const auto& t : targets) {
    // An observer removed by an earlier one in this delivery is not called.
    if (!isRegistered(t.token)) continue;
    std::shared_ptr<const void> owner;
    if (t.hasOwner) {
      owner = t.owner.lock();  // held for the call
      // The owner may have gone since the copy was made, for example released by an earlier
      // observer.
      if (!owner) continue;
    }
    (*t.observer)(notification);
  }
}

}  // namespace platform
