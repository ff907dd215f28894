#include "core/capture/DHArrayBuffer.h"

#include "core/util/DHLogger.h"

namespace tavelin {

DHArrayBuffer::DHArrayBuffer(int32_t maxSize) : arrayBufferMaxLength_(maxSize) {
  if (maxSize <= 0) {
    DHLogger::error("Record-arrayBuffer error with maxSize: %d, no chunk will be cut", maxSize);
  }
}

std::shared_ptr<DHArrayBuffer> DHArrayBuffer::initWithMaxSize(int32_t maxSize) {
  return std::make_shared<DHArrayBuffer>(maxSize);
}

void DHArrayBuffer::append(std::span<const uint8_t> data) {
  if (!active_) return;
  const size_t waiting = data_.size() - head_;
  // Move the waiting bytes to the front only when the consumed front is at least as large as
  // they are and the vector would otherwise grow: each byte moved pays for a byte cut earlier.
  if (head_ > 0 && head_ >= waiting && data_.size() + data.size() > data_.capacity()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), data.begin(), data.end());

  const int32_t max = arrayBufferMaxLength_;
  if (max <= 0 || data_.size() - head_ <= static_cast<size_t>(max)) return;
  const auto first = data_.begin() + static_cast<std::ptrdiff_t>(head_);
  auto listener = delegate_.lock();
  std::vector<uint8_t> chunk;
  if (listener) chunk.assign(first, first + max);
  head_ += static_cast<size_t>(max);
  // State is settled before the call: the listener may append, stop or drop this buffer.
  if (listener) listener->onArrayBufferAppendFinish(std::move(chunk));
}

void DHArrayBuffer::stop() {
  active_ = false;
  data_ = {};
  head_ = 0;
}

std::optional<std::span<const uint8_t>> DHArrayBuffer::recordData() const {
  if (!active_) return std::nullopt;
  return std::span<const uint8_t>(data_.data() + head_, data_.size() - head_);
}

void DHArrayBuffer::setRecordData(std::optional<std::vector<uint8_t>> data) {
  head_ = 0;
  active_ = data.has_value();
  data_ = data ? std::move(*data) : std::vector<uint8_t>{};
}

}  // namespace tavelin
