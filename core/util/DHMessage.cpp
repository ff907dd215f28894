/*
 * Builds each message into one heap payload that is filled while still mutable and then kept
 * through a pointer to const. The accessors choose by the kind flag, and the side not in use reads
 * as an empty static. After construction only the parse state changes, which document() fills
 * behind an atomic flag and a mutex.
 */
#include "core/util/DHMessage.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "core/util/DHJsonUtil.h"

namespace tavelin {

struct DHMessage::Payload {
  bool isText = true;
  std::string text;
  DHBytes bytes;
  // The parse runs once, on the first document() call; what it found stays for every copy.
  // (A flag and a mutex rather than std::call_once, which costs a system call per message.)
  mutable std::atomic<bool> parsed{false};
  mutable std::mutex parseMutex;
  mutable std::optional<Json> document;
};

namespace {

// Allocated once and never deleted, so a reference handed out by text() stays valid even during
// static destruction.
const std::string& emptyText() {
  static const std::string* const empty = new std::string();
  return *empty;
}

const DHBytes& emptyBytes() {
  static const DHBytes* const empty = new DHBytes();
  return *empty;
}

}  // namespace

DHMessage::DHMessage(std::string text) {
  auto payload = std::make_shared<Payload>();
  payload->text = std::move(text);
  payload_ = std::move(payload);
}

DHMessage::DHMessage(DHBytes bytes) {
  auto payload = std::make_shared<Payload>();
  payload->isText = false;
  payload->bytes = std::move(bytes);
  payload_ = std::move(payload);
}

bool DHMessage::isText() const { return payload_->isText; }

const std::string& DHMessage::text() const {
  return payload_->isText ? payload_->text : emptyText();
}

const DHBytes& DHMessage::bytes() const {
  return payload_->isText ? emptyBytes() : payload_->bytes;
}

const Json* DHMessage::document() const {
  const Payload& p = *payload_;
  if (!p.isText) return nullptr;
  // The acquire load pairs with the release store below, so a thread that sees the flag set also
  // sees the finished document without locking.
  if (!p.parsed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(p.parseMutex);
    if (!p.parsed.load(std::memory_order_relaxed)) {
      p.document = DHJsonUtil::formatStringToDictionary(p.text);
      // Set after a failed parse too, so text that is not JSON is not parsed again.
      p.parsed.store(true, std::memory_order_release);
    }
  }
  return p.document ? &*p.document : nullptr;
}

std::string DHMessage::description() const {
  return isText() ? text() : "<" + std::to_string(bytes().size()) + " bytes>";
}

bool DHMessage::operator==(const DHMessage& other) const {
  if (payload_ == other.payload_) return true;
  // The member a payload does not use is empty, so both can be compared whatever the kind.
  return payload_->isText == other.payload_->isText && payload_->text == other.payload_->text &&
         payload_->bytes == other.payload_->bytes;
}

}  // namespace tavelin
