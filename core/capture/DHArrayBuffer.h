// Collects byte batches and cuts chunks of exactly arrayBufferMaxLength bytes off the front,
// at most one per append(), and only once more than arrayBufferMaxLength bytes wait. stop()
// discards what waits; after it append() does nothing.
//
// One thread at a time (no lock): append(), stop(), the setters and the delegate callback run
// on the caller's thread. The delegate is held weakly. Cutting costs amortised constant time
// per byte: the waiting bytes are read from an offset and compacted only when the consumed
// front outweighs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHArrayBufferDelegate {
 public:
  virtual ~DHArrayBufferDelegate() = default;
  // `chunk` holds exactly arrayBufferMaxLength bytes.
  virtual void onArrayBufferAppendFinish(std::vector<uint8_t> chunk) = 0;
};

class DHKIT_EXPORT DHArrayBuffer {
 public:
  // A maxSize of zero or below is logged as an error; such a buffer keeps what it is given and
  // cuts nothing.
  explicit DHArrayBuffer(int32_t maxSize);
  static std::shared_ptr<DHArrayBuffer> initWithMaxSize(int32_t maxSize);

  void append(std::span<const uint8_t> data);
  void stop();

  int32_t recordSeq() const { return recordSeq_; }
  void setRecordSeq(int32_t v) { recordSeq_ = v; }
  int32_t arrayBufferMaxLength() const { return arrayBufferMaxLength_; }
  void setArrayBufferMaxLength(int32_t v) { arrayBufferMaxLength_ = v; }
  int32_t type() const { return type_; }
  void setType(int32_t v) { type_ = v; }
  std::weak_ptr<DHArrayBufferDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<DHArrayBufferDelegate> d) { delegate_ = std::move(d); }
  const std::string& recordId() const { return recordId_; }
  void setRecordId(std::string v) { recordId_ = std::move(v); }
  // The bytes waiting to be cut; absent after stop(). Valid until the next call.
  std::optional<std::span<const uint8_t>> recordData() const;
  // Replaces the waiting bytes; absent makes the buffer stopped.
  void setRecordData(std::optional<std::vector<uint8_t>> data);

 private:
  int32_t recordSeq_ = 0;
  int32_t arrayBufferMaxLength_;
  int32_t type_ = 0;
  std::weak_ptr<DHArrayBufferDelegate> delegate_;
  std::string recordId_;
  bool active_ = true;         // false once recordData is absent
  std::vector<uint8_t> data_;  // waiting bytes are data_[head_, end)
  size_t head_ = 0;
};

}  // namespace tavelin
