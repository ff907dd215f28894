/*
 * Exercises the byte buffer that gathers appended data and hands fixed-size chunks to a delegate.
 * The table-driven test feeds numbered batches through it and compares what was delivered, and on
 * which append, with what still waits. The remaining tests cover stopping, a maximum of zero or
 * below, a missing delegate, calls made from inside the callback, and the plain owner fields. The
 * checks rely on chunks being delivered before append returns, because the recorder tags each one
 * with the append number current at that moment.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/capture/DHArrayBuffer.h"
#include "testsupport/LogCapture.h"

namespace {

using tavelin::DHArrayBuffer;

// Records every chunk with the number of the append that produced it.
struct Chunks : tavelin::DHArrayBufferDelegate {
  void onArrayBufferAppendFinish(std::vector<uint8_t> chunk) override {
    got.push_back({appendNo, std::move(chunk)});
  }
  // The test sets this before each append. A chunk delivered later than its own append would be
  // tagged with the wrong number and fail the comparison.
  int appendNo = 0;
  std::vector<std::pair<int, std::vector<uint8_t>>> got;
};

// Consecutive byte values, so that the order of chunks and remainders shows in the bytes.
struct Feed {
  // Wraps from 255 to 0, which the longer cases reach: eight batches of 40 make 320 bytes. The
  // order check still holds because the expected bytes come from the same stream.
  uint8_t next = 0;
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = next++;
    return v;
  }
};

struct ChunkCase {
  // Also becomes the suffix of the generated test name, so it must be unique in the table and
  // contain nothing but letters, digits and underscores.
  const char* name;
  int32_t max;
  std::vector<size_t> batches;
  std::vector<int> chunkOnAppend;  // 1-based numbers of the appends that deliver a chunk
  // Bytes left after each append, one entry per batch. With a maximum of 100 and batches of 40,
  // the third append reaches 120, cuts 100 and leaves 20. The sixth reaches 140 and leaves 40,
  // while exactly 100 after the fifth is not cut.
  std::vector<size_t> waitingAfter;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ArrayBufferChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ArrayBufferChunkTest, CutsAtMostOneChunkPerAppendOnceMoreThanMaxWaits) {
  const ChunkCase& c = GetParam();
  auto chunks = std::make_shared<Chunks>();
  DHArrayBuffer buffer(c.max);
  buffer.setDelegate(chunks);
  Feed feed;
  std::vector<uint8_t> all;
  for (size_t i = 0; i < c.batches.size(); ++i) {
    chunks->appendNo = static_cast<int>(i + 1);
    auto batch = feed.take(c.batches[i]);
    all.insert(all.end(), batch.begin(), batch.end());
    buffer.append(batch);
    // The result is tested before it is dereferenced because a stopped buffer has no record data,
    // whereas a running one has it even when little is waiting.
    ASSERT_TRUE(buffer.recordData());
    EXPECT_EQ(buffer.recordData()->size(), c.waitingAfter[i]) << "after append " << i + 1;
  }
  std::vector<int> on;
  size_t offset = 0;
  for (auto& [no, chunk] : chunks->got) {
    on.push_back(no);
    ASSERT_EQ(chunk.size(), static_cast<size_t>(c.max));
    // Chunks must join without gap or overlap, so each is compared with the input stream at the
    // total length of the chunks before it.
    EXPECT_EQ(chunk, std::vector<uint8_t>(all.begin() + offset, all.begin() + offset + c.max));
    offset += chunk.size();
  }
  EXPECT_EQ(on, c.chunkOnAppend);
  // What waits is exactly the bytes not yet cut, in order.
  auto rest = *buffer.recordData();
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.end()),
            std::vector<uint8_t>(all.begin() + offset, all.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ArrayBufferChunkTest,
    ::testing::Values(
        ChunkCase{"Batches40",
                  100,
                  {40, 40, 40, 40, 40, 40, 40, 40},
                  {3, 6, 8},
                  {40, 80, 20, 60, 100, 40, 80, 20}},
        ChunkCase{"OneBig350Then10", 100, {350, 10}, {1, 2}, {250, 160}},
        ChunkCase{"ExactlyMaxCutsNothing", 100, {100, 0, 1}, {3}, {100, 100, 1}},
        // Many small batches through a large chunk: the front is reused, bytes stay in order.
        ChunkCase{"SmallBatchesManyCompactions",
                  7,
                  {3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
                  {3, 5, 8, 10},
                  {3, 6, 2, 5, 1, 4, 7, 3, 6, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArrayBufferTest, StopDiscardsWaitingBytesAndLaterAppendsDoNothing) {
  auto chunks = std::make_shared<Chunks>();
  DHArrayBuffer buffer(100);
  buffer.setDelegate(chunks);
  Feed feed;
  buffer.append(feed.take(90));
  buffer.stop();
  EXPECT_FALSE(buffer.recordData());
  // Each of these batches alone exceeds the maximum of 100, so a chunk would appear if the stopped
  // buffer still accepted data.
  buffer.append(feed.take(200));
  buffer.append(feed.take(200));
  EXPECT_TRUE(chunks->got.empty());
  EXPECT_FALSE(buffer.recordData());
}

TEST(ArrayBufferTest, NonPositiveMaxKeepsBytesCutsNothingAndLogsOnceAtConstruction) {
  for (int32_t max : {0, -1}) {
    // Created inside the loop and before the buffer, so the line logged at construction is
    // captured and the count starts afresh for each maximum.
    testsupport::LogCapture logs;
    auto chunks = std::make_shared<Chunks>();
    auto buffer = DHArrayBuffer::initWithMaxSize(max);
    buffer->setDelegate(chunks);
    Feed feed;
    for (int i = 0; i < 5; ++i) buffer->append(feed.take(30));
    EXPECT_TRUE(chunks->got.empty());
    EXPECT_EQ(buffer->recordData()->size(), 150u);
    // Checked after five appends, which shows that appending adds no further line.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "KORVU-DH-ERROR-Record-arrayBuffer error with maxSize: " +
                                   std::to_string(max) + ", no chunk will be cut");
  }
}

TEST(ArrayBufferTest, WithoutDelegateChunksAreDroppedSilently) {
  DHArrayBuffer buffer(10);
  Feed feed;
  buffer.append(feed.take(25));
  // The chunk of 10 is removed even though nobody receives it: 25 - 10 leaves 15.
  EXPECT_EQ(buffer.recordData()->size(), 15u);
}

// A listener that stops or re-enters the buffer from its callback sees settled state.
TEST(ArrayBufferTest, DelegateMayAppendOrStopFromItsCallback) {
  struct Reentrant : tavelin::DHArrayBufferDelegate {
    void onArrayBufferAppendFinish(std::vector<uint8_t> chunk) override {
      sizes.push_back(chunk.size());
      // The first callback finds 11 of the 21 bytes waiting. Its nested append makes 16, which
      // cuts another 10 and calls back again with 6 waiting; that second call stops the buffer.
      // The outer append must then return without touching the discarded data.
      if (sizes.size() == 1)
        buffer->append(std::vector<uint8_t>(5, 1));
      else
        buffer->stop();
    }
    DHArrayBuffer* buffer = nullptr;
    std::vector<size_t> sizes;
  };
  auto listener = std::make_shared<Reentrant>();
  DHArrayBuffer buffer(10);
  listener->buffer = &buffer;
  buffer.setDelegate(listener);
  buffer.append(std::vector<uint8_t>(21, 0));  // cuts 10; the nested append cuts the next 10
  EXPECT_EQ(listener->sizes, (std::vector<size_t>{10, 10}));
  EXPECT_FALSE(buffer.recordData());
}

TEST(ArrayBufferTest, OwnerFieldsAreKeptAsGiven) {
  DHArrayBuffer buffer(64);
  buffer.setRecordSeq(7);
  buffer.setType(2);
  buffer.setRecordId("rec-1");
  // 100 bytes exceed the maximum of 64, so the fields are read back after a cut has taken place.
  buffer.append(std::vector<uint8_t>(100, 0));
  EXPECT_EQ(buffer.recordSeq(), 7);
  EXPECT_EQ(buffer.type(), 2);
  EXPECT_EQ(buffer.recordId(), "rec-1");
  EXPECT_EQ(buffer.arrayBufferMaxLength(), 64);
}

}  // namespace
