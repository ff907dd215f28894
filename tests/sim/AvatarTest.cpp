// The simulator's digital human: frames of any size, a mouth that follows the speech handed
// out, the voice chosen by the text, and a new answer cutting off the one being spoken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "sim/Avatar.h"
#include "sim/AvatarFace.h"
#include "sim/AvatarVoice.h"

using dhsim::Avatar;
using dhsim::AvatarFace;
using dhsim::AvatarVoice;
using namespace std::chrono_literals;

namespace {

// At 48 kHz this is 960 samples.
constexpr size_t kChunk = Avatar::kSampleRate / 50;  // 20 ms, as an audio pipeline pulls
// Buffers are filled with this before drawing; a byte that still holds it afterwards counts as
// untouched.
constexpr uint8_t kGuard = 0xA5;

struct Frame {
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  // Four bytes per pixel, with the stride in bytes: at stride 16, pixel (2, 1) starts at byte 1 *
  // 16 + 2 * 4 = 24. The casts make the products size_t, so large frames do not overflow int.
  const uint8_t* pixel(int x, int y) const { return &bytes[size_t(y) * stride + size_t(x) * 4]; }
};

Frame drawFrame(Avatar& avatar, std::chrono::nanoseconds t, int width, int height, int stride) {
  // The extra 64 bytes lie behind the last row and show whether a draw ran past the end of the
  // frame.
  Frame frame{width, height, stride, std::vector<uint8_t>(size_t(stride) * height + 64, kGuard)};
  avatar.drawFrame(t, width, height, frame.bytes.data(), stride);
  return frame;
}

// Compares row by row and looks at the area's own pixels only, so padding and the rest of the
// picture do not matter and the two frames may have different strides.
bool sameArea(const Frame& a, const Frame& b, AvatarFace::Area area) {
  for (int y = area.y; y < area.y + area.height; ++y) {
    if (!std::equal(a.pixel(area.x, y), a.pixel(area.x + area.width, y), b.pixel(area.x, y))) {
      return false;
    }
  }
  return true;
}

bool audible(const std::vector<int16_t>& samples) {
  // A sample of 300 is still quiet, 301 is audible. std::abs gets the sample widened to int, so
  // -32768 becomes 32768 without overflow.
  return std::any_of(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 300; });
}

class AvatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop_);
  }
  void TearDown() override { platform::RunLoop::setMain(nullptr); }

  // Pulls 20 ms chunks until one is audible (the synthesis runs on the voice's own thread).
  bool pullUntilAudible(Avatar& avatar) {
    std::vector<int16_t> chunk(kChunk);
    // What is pulled here is gone: a caller that goes on pulling gets the speech after the first
    // audible chunk.
    return loop_->runUntil([&] {
      avatar.nextAudio(chunk.data(), chunk.size());
      return audible(chunk);
    });
  }
  // Pulls the rest of the answer; how many samples it took.
  size_t pullUntilQuiet(Avatar& avatar) {
    std::vector<int16_t> chunk(kChunk);
    size_t pulled = 0;
    EXPECT_TRUE(loop_->runUntil([&] {
      avatar.nextAudio(chunk.data(), chunk.size());
      // Counts whole chunks, including the one in which the speech ends, so the result is a
      // multiple of 960.
      pulled += chunk.size();
      return !avatar.speaking();
    }));
    return pulled;
  }

  std::shared_ptr<platform::RunLoop> loop_;
};

struct SizeCase {
  const char* name;
  int width, height, padding;  // padding: bytes past each row, which must stay untouched
};

TEST_F(AvatarTest, DrawsOpaqueFramesOfTheAskedSizeWithinTheirRows) {
  const SizeCase cases[] = {
      {"default portrait", 720, 1280, 0},
      {"landscape", 1280, 720, 0},
      {"camera-like", 640, 480, 32},
      {"odd size, unaligned rows", 101, 57, 3},
      {"one pixel", 1, 1, 0},
  };
  auto avatar = Avatar::create();
  avatar->say("你好 hello");  // the subtitle is drawn too
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The odd case gives 101 * 4 + 3 = 407 bytes, so its rows start at addresses that are not
    // multiples of four.
    const int stride = c.width * 4 + c.padding;
    Frame frame = drawFrame(*avatar, 1s, c.width, c.height, stride);
    bool opaque = true, rowsKept = true;
    for (int y = 0; y < c.height; ++y) {
      // The fourth byte of a pixel is its alpha. The results are gathered in flags so that a bad
      // frame makes one failure and not one for each of its up to 921600 pixels.
      for (int x = 0; x < c.width; ++x) opaque = opaque && frame.pixel(x, y)[3] == 255;
      const auto* rowEnd = &frame.bytes[size_t(y) * stride + size_t(c.width) * 4];
      rowsKept = rowsKept &&
                 std::all_of(rowEnd, rowEnd + c.padding, [](uint8_t b) { return b == kGuard; });
    }
    EXPECT_TRUE(opaque);
    EXPECT_TRUE(rowsKept);
    EXPECT_TRUE(std::all_of(frame.bytes.end() - 64, frame.bytes.end(),
                            [](uint8_t b) { return b == kGuard; }));
  }
}

TEST_F(AvatarTest, DrawsNothingForImpossibleSizes) {
  auto avatar = Avatar::create();
  // Large enough for a real 10 by 10 frame, which needs 400 bytes, so a draw that wrongly went
  // ahead would show in the guard bytes.
  std::vector<uint8_t> bytes(4096, kGuard);
  avatar->drawFrame(0s, 0, 10, bytes.data(), 0);
  avatar->drawFrame(0s, 10, -1, bytes.data(), 40);
  avatar->drawFrame(0s, 10, 10, bytes.data(), 39);  // rows shorter than the width
  avatar->drawFrame(0s, 10, 10, nullptr, 40);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == kGuard; }));
}

TEST_F(AvatarTest, SilentWhenIdleAndAudibleWhileSpeaking) {
  auto avatar = Avatar::create();
  // Filled with 7 so that zeros afterwards prove nextAudio() wrote silence and did not just leave
  // the buffer alone.
  std::vector<int16_t> chunk(kChunk, 7);
  avatar->nextAudio(chunk.data(), chunk.size());
  EXPECT_TRUE(std::all_of(chunk.begin(), chunk.end(), [](int16_t s) { return s == 0; }));
  EXPECT_FALSE(avatar->speaking());
  EXPECT_EQ(avatar->subtitle(), "");

  avatar->say("Good morning, how can I help you?");
  // Both the speaking flag and the subtitle change within say(), before a single sample has been
  // pulled.
  EXPECT_TRUE(avatar->speaking());
  EXPECT_EQ(avatar->subtitle(), "Good morning, how can I help you?");
  ASSERT_TRUE(pullUntilAudible(*avatar));
  // Leaves out the chunks pulled while waiting for sound. The limits below are 24000 and 288000
  // samples, half a second and six seconds.
  const size_t rest = pullUntilQuiet(*avatar);
  // About two seconds of speech at 48 kHz, not a truncated or stretched one.
  EXPECT_GT(rest, size_t(Avatar::kSampleRate) / 2);
  EXPECT_LT(rest, size_t(Avatar::kSampleRate) * 6);
  EXPECT_EQ(avatar->subtitle(), "");
  std::fill(chunk.begin(), chunk.end(), int16_t{7});
  avatar->nextAudio(chunk.data(), chunk.size());
  EXPECT_FALSE(audible(chunk));
  EXPECT_TRUE(std::all_of(chunk.begin(), chunk.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(AvatarTest, AnAnswerStartsWithSpeechLoudEnoughToHear) {
  // espeak's lead-in (silence, then a soft onset) is not handed out: the first samples of an
  // answer that are not silent already have the voice's level.
  constexpr size_t kBlock = AvatarVoice::kBlock;
  for (const char* text : {"Hello, this is the answer.", "这是数字人的回答：你好"}) {
    SCOPED_TRACE(text);
    AvatarVoice voice;
    voice.say(text);
    // Pulled once the whole answer is there: a block pulled while synthesis is still under way
    // ends in the silence that pads what is not there yet.
    ASSERT_TRUE(loop_->runUntil([&] { return voice.synthesised(); }));
    std::vector<int16_t> block(kBlock);
    // Silent blocks are thrown away; the loop ends with the first block that has a non-zero sample
    // still in `block`.
    ASSERT_TRUE(loop_->runUntil([&] {
      voice.nextAudio(block.data(), block.size());
      return std::any_of(block.begin(), block.end(), [](int16_t s) { return s != 0; });
    }));
    // Root mean square of the block: samples that are all 3000 or -3000 give 3000. The factor 0.99
    // leaves one percent of slack below the expected level.
    double squares = 0;
    for (int16_t s : block) squares += double(s) * s;
    EXPECT_GE(std::sqrt(squares / double(kBlock)), AvatarVoice::kOnsetLevel * 5000.0 * 0.99);
    EXPECT_GT(voice.level(), 0.0f);
  }
}

TEST_F(AvatarTest, MouthOpensAndMovesWithTheSpeechHandedOut) {
  constexpr int kWidth = 360, kHeight = 640;
  const auto mouth = AvatarFace::mouthArea(kWidth, kHeight);
  const AvatarFace::Area aboveMouth{0, 0, kWidth, mouth.y};
  auto avatar = Avatar::create();
  const Frame idle = drawFrame(*avatar, 1s, kWidth, kHeight, kWidth * 4);
  // Two idle draws at the same time must match; otherwise the differences counted below could not
  // be put down to the voice.
  EXPECT_TRUE(sameArea(idle, drawFrame(*avatar, 1s, kWidth, kHeight, kWidth * 4), mouth));

  avatar->say("你好，这是数字人的回答");
  ASSERT_TRUE(pullUntilAudible(*avatar));
  // One frame per 40 ms of speech pulled, all at the same media time so only the voice moves.
  std::vector<int16_t> chunk(kChunk);
  int unlikeIdle = 0, moved = 0;
  Frame previous = idle;
  // At most 50 frames, or 2 s of speech, and fewer if the answer ends sooner.
  for (int i = 0; i < 50 && avatar->speaking(); ++i) {
    avatar->nextAudio(chunk.data(), chunk.size());
    avatar->nextAudio(chunk.data(), chunk.size());
    Frame frame = drawFrame(*avatar, 1s, kWidth, kHeight, kWidth * 4);
    // With the media time held at 1 s the eyes do not blink, so everything above the mouth has to
    // stay as it was when idle.
    EXPECT_TRUE(sameArea(frame, idle, aboveMouth));
    unlikeIdle += !sameArea(frame, idle, mouth);
    moved += !sameArea(frame, previous, mouth);
    previous = std::move(frame);
  }
  // Not every frame has to differ, because the mouth may be closed or hold its shape for a moment
  // within the speech.
  EXPECT_GT(unlikeIdle, 10);
  EXPECT_GT(moved, 10);

  pullUntilQuiet(*avatar);
  EXPECT_TRUE(sameArea(drawFrame(*avatar, 1s, kWidth, kHeight, kWidth * 4), idle, mouth));
}

TEST_F(AvatarTest, EyesBlinkOnMediaTime) {
  // 1 is fully open. The opening depends on the time passed in: open at 1 s, almost shut 80 ms
  // after the fourth second and open again by 500 ms after it.
  EXPECT_DOUBLE_EQ(AvatarFace::eyeOpening(1s), 1.0);
  EXPECT_LT(AvatarFace::eyeOpening(4s + 80ms), 0.1);
  EXPECT_DOUBLE_EQ(AvatarFace::eyeOpening(4s + 500ms), 1.0);
  auto avatar = Avatar::create();
  const auto open = drawFrame(*avatar, 1s, 360, 640, 360 * 4);
  const auto shut = drawFrame(*avatar, 4s + 80ms, 360, 640, 360 * 4);
  EXPECT_NE(open.bytes, shut.bytes);
}

TEST_F(AvatarTest, SubtitleFollowsTheWordBeingSpoken) {
  struct Case {
    const char* text;
    const char* lastWord;
  };
  // The position is a byte offset into UTF-8 text. "friend" starts at byte 16; "友" follows four
  // characters of three bytes each and so starts at byte 12.
  const Case cases[] = {{"Good morning my friend", "friend"}, {"你好，朋友", "友"}};
  AvatarVoice voice;
  std::vector<int16_t> chunk(kChunk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    voice.say(text);
    EXPECT_EQ(voice.now().spokenByte, 0u);
    size_t spoken = 0;
    bool ordered = true;
    ASSERT_TRUE(loop_->runUntil([&] {
      voice.nextAudio(chunk.data(), chunk.size());
      const auto now = voice.now();
      // The text is empty once the answer is over, so `spoken` keeps the last position seen while
      // it was still being spoken.
      if (!now.text.empty()) {
        ordered = ordered && now.spokenByte >= spoken;
        spoken = now.spokenByte;
      }
      return !voice.speaking();
    }));
    EXPECT_TRUE(ordered);
    EXPECT_EQ(spoken, text.find(c.lastWord));
  }

  // A subtitle longer than the box shows the page with the word being spoken.
  std::string longText;
  // Makes 290 bytes, so the position five bytes before the end is 285, far from the first page.
  for (int i = 0; i < 12; ++i) longText += "word number " + std::to_string(i) + " and more, ";
  AvatarFace face;
  constexpr int kWidth = 360, kHeight = 640;
  // The bottom quarter of the frame: rows 480 to 639.
  const AvatarFace::Area captionArea{0, kHeight / 2 + kHeight / 4, kWidth, kHeight / 4};
  auto draw = [&](const std::string& text, size_t spokenByte) {
    Frame frame{kWidth, kHeight, kWidth * 4, std::vector<uint8_t>(size_t(kWidth) * kHeight * 4)};
    face.draw(1s, kWidth, kHeight, frame.bytes.data(), frame.stride, 0, text, spokenByte);
    return frame;
  };
  // The first and last page differ, while bytes 0 and 5 lie on the same page and give the same
  // picture. A short text has one page, and an empty one draws no caption.
  EXPECT_FALSE(sameArea(draw(longText, 0), draw(longText, longText.size() - 5), captionArea));
  EXPECT_TRUE(sameArea(draw(longText, 0), draw(longText, 5), captionArea));
  EXPECT_TRUE(sameArea(draw("Hello", 0), draw("Hello", 4), captionArea));
  EXPECT_FALSE(sameArea(draw("Hello", 0), draw("", 0), captionArea));
}

struct VoiceCase {
  const char* text;
  const char* voice;
};

TEST_F(AvatarTest, ChineseTextIsSpokenWithTheMandarinVoice) {
  // One Chinese character is enough for the Mandarin voice, even in a mixed text; accented Latin
  // letters and kana alone stay with "en".
  const VoiceCase cases[] = {
      {"你好", "cmn"},      {"Hello 世界", "cmn"}, {"今天天气很好。", "cmn"}, {"Hello world", "en"},
      {"Ça va? 123", "en"}, {"こんにちは", "en"},  // kana only: no Chinese character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AvatarVoice::voiceFor(c.text), c.voice);
  }
  // The voice the synthesis actually runs with.
  AvatarVoice voice;
  std::vector<int16_t> chunk(kChunk);
  // The same object speaks Chinese first and English second, so it has to switch voices between
  // answers. The voice is read after sound has come out, when the synthesis has really run.
  for (const auto& c : {cases[0], cases[3]}) {
    SCOPED_TRACE(c.text);
    voice.say(c.text);
    ASSERT_TRUE(loop_->runUntil([&] {
      voice.nextAudio(chunk.data(), chunk.size());
      return audible(chunk);
    }));
    EXPECT_EQ(voice.voice(), c.voice);
  }
}

TEST_F(AvatarTest, NewAnswerInterruptsAndEmptyTextStops) {
  auto avatar = Avatar::create();
  avatar->say(
      "This is a long answer that goes on and on for many seconds, so that a second answer "
      "arrives while it is still being spoken and has to cut it off in the middle.");
  ASSERT_TRUE(pullUntilAudible(*avatar));

  avatar->say("你好");
  EXPECT_EQ(avatar->subtitle(), "你好");
  EXPECT_TRUE(avatar->speaking());
  ASSERT_TRUE(pullUntilAudible(*avatar));
  // Only the short answer is left: well under the long one's length.
  EXPECT_LT(pullUntilQuiet(*avatar), size_t(Avatar::kSampleRate) * 3);

  avatar->say("Another long answer that should never be heard to its end, not even partly.");
  ASSERT_TRUE(pullUntilAudible(*avatar));
  avatar->say("");
  EXPECT_FALSE(avatar->speaking());
  EXPECT_EQ(avatar->subtitle(), "");
  std::vector<int16_t> chunk(kChunk);
  // Ten chunks are 200 ms, in which nothing left over from the stopped answer may be heard.
  for (int i = 0; i < 10; ++i) {
    avatar->nextAudio(chunk.data(), chunk.size());
    EXPECT_FALSE(audible(chunk));
  }
}

TEST_F(AvatarTest, SayDrawAndPullFromSeparateThreads) {
  auto avatar = Avatar::create();
  std::atomic<bool> done{false};
  std::atomic<int> frames{0}, pulls{0};
  std::thread video([&] {
    std::vector<uint8_t> bytes(size_t(180) * 320 * 4);
    // The count ends the thread by itself if `done` were never set; the audio thread has a similar
    // limit.
    for (int i = 0; !done && i < 100000; ++i) {
      avatar->drawFrame(i * 33ms, 180, 320, bytes.data(), 180 * 4);
      ++frames;
    }
  });
  std::thread audio([&] {
    std::vector<int16_t> chunk(kChunk);
    for (int i = 0; !done && i < 10000000; ++i) {
      avatar->nextAudio(chunk.data(), chunk.size());
      ++pulls;
    }
  });
  // Each answer lands while both pipelines are pulling.
  const char* answers[] = {"你好", "Hello there", "", "这是数字人的回答：你好", "Goodbye"};
  for (int round = 0; round < 3; ++round) {
    for (const char* text : answers) {
      // Taken before say(), so the wait below asks for at least three more frames and three more
      // pulls. That shows neither thread is stuck after the new text. The check there is an EXPECT
      // because leaving the test early would destroy two running std::threads, which terminates
      // the process.
      const int framesBefore = frames, pullsBefore = pulls;
      avatar->say(text);
      EXPECT_EQ(avatar->subtitle(), text);
      EXPECT_TRUE(
          loop_->runUntil([&] { return frames > framesBefore + 2 && pulls > pullsBefore + 2; }));
    }
  }
  done = true;
  video.join();
  audio.join();
  avatar->say("");
  EXPECT_FALSE(avatar->speaking());
}

}  // namespace
