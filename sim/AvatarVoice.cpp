#include "sim/AvatarVoice.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <functional>
#include <string>

namespace dhsim {

namespace {

// espeak-ng keeps one synthesiser per process: every voice takes turns on it under this lock.
std::mutex& espeakMutex() {
  static std::mutex mutex;
  return mutex;
}

// The synthesis in progress on this process's espeak: samples at espeak's rate come in through
// the callback and leave resampled to 48 kHz.
struct Synthesis {
  std::function<bool(const std::vector<int16_t>&, bool)> deliver;
  // A word starts at this output sample, at this character (counted from 1) of the text.
  std::function<void(uint64_t, int)> word;
  int inputRate = 22050;
  std::vector<float> input;  // every sample espeak has given for this answer
  uint64_t produced = 0;     // output samples made so far
  bool stopped = false;

  // Output sample k sits at input time k * inputRate / 48000; Catmull-Rom interpolation
  // between its four neighbours, as far as the input reaches (or all of it at the end).
  void resample(bool end) {
    if (end) input.insert(input.end(), 3, 0.0f);
    const uint64_t usable = end ? input.size() - 3 : (input.size() >= 3 ? input.size() - 2 : 0);
    std::vector<int16_t> out;
    for (;;) {
      const uint64_t scaled = produced * static_cast<uint64_t>(inputRate);
      const uint64_t index = scaled / AvatarVoice::kSampleRate;
      if (index >= usable) break;
      const float x = static_cast<float>(scaled % AvatarVoice::kSampleRate) /
                      static_cast<float>(AvatarVoice::kSampleRate);
      const float p0 = index > 0 ? input[index - 1] : 0.0f;
      const float p1 = input[index];
      const float p2 = input[index + 1];
      const float p3 = input[index + 2];
      const float y =
          p1 +
          0.5f * x *
              (p2 - p0 +
               x * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + x * (3.0f * (p1 - p2) + p3 - p0)));
      out.push_back(static_cast<int16_t>(std::clamp(std::lround(y), -32768L, 32767L)));
      ++produced;
    }
    if (!deliver(out, end)) stopped = true;
  }
};

int onSynth(short* wav, int count, espeak_EVENT* events) {
  auto* synthesis = static_cast<Synthesis*>(events->user_data);
  if (synthesis == nullptr || synthesis->stopped) return 1;
  for (const espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    // (After a change of voice espeak may add a word event at character 0: not a word.)
    if (e->type == espeakEVENT_WORD && e->sample >= 0 && e->text_position > 0 && synthesis->word) {
      synthesis->word(static_cast<uint64_t>(e->sample) * AvatarVoice::kSampleRate /
                          static_cast<uint64_t>(synthesis->inputRate),
                      e->text_position);
    }
  }
  if (wav != nullptr && count > 0) {
    synthesis->input.insert(synthesis->input.end(), wav, wav + count);
    synthesis->resample(false);
  }
  return synthesis->stopped ? 1 : 0;
}

// Starts espeak once per process; its sample rate, or 0 when it cannot run. Call with
// espeakMutex() held. espeak switches the whole process to a UTF-8 character locale when it
// starts; the simulator may run inside a host app, so the app's own locale is put back (the
// synthesis decodes UTF-8 itself and sounds the same either way).
int espeakRate() {
  static int rate = [] {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string hostLocale = current != nullptr ? current : "C";
    const int r =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    std::setlocale(LC_CTYPE, hostLocale.c_str());
    if (r <= 0) return 0;
    espeak_SetSynthCallback(onSynth);
    return r;
  }();
  return rate;
}

// Decodes the UTF-8 code point at `i` and moves `i` past it (invalid bytes count as one).
uint32_t nextCodePoint(const std::string& s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
  size_t k = i + 1;
  for (; extra > 0 && k < s.size() && (byte(k) & 0xC0) == 0x80; --extra, ++k) {
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return cp;
}

bool isHan(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

// Loudness of one block, 0 to 1: RMS against a level espeak's speech reaches when it is loud.
float loudness(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / static_cast<double>(count));
  return static_cast<float>(std::min(1.0, rms / 5000.0));
}

}  // namespace

AvatarVoice::AvatarVoice() {
  {
    // Started here rather than on the first answer, so that it happens on the thread that sets
    // the simulator up, not while the media threads draw and pull.
    std::lock_guard<std::mutex> engine(espeakMutex());
    espeakRate();
  }
  thread_ = std::thread([this] { run(); });
}

AvatarVoice::~AvatarVoice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ++generation_;  // drops a synthesis in progress
  }
  wake_.notify_all();
  thread_.join();
}

std::string AvatarVoice::voiceFor(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    if (isHan(nextCodePoint(text, i))) return "cmn";
  }
  return "en";
}

void AvatarVoice::say(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    text_ = text;
    voice_.clear();
    samples_.clear();
    blocks_.clear();
    words_.clear();
    position_ = 0;
    complete_ = false;
    started_ = false;
    dropped_ = 0;
  }
  wake_.notify_all();
}

void AvatarVoice::nextAudio(int16_t* out, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t available = std::min(count, samples_.size() - position_);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), available, out);
  std::fill(out + available, out + count, int16_t{0});
  position_ += available;
  if (complete_ && !text_.empty() && position_ == samples_.size()) becomeIdle();
}

bool AvatarVoice::speaking() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !text_.empty();
}

std::string AvatarVoice::subtitle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::string AvatarVoice::voice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return voice_;
}

bool AvatarVoice::synthesised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.empty() || complete_;
}

AvatarVoice::Now AvatarVoice::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Now now{text_, 0, levelLocked()};
  // The last word that has started by the position handed out.
  auto word = std::upper_bound(
      words_.begin(), words_.end(), position_ + dropped_,
      [](size_t position, const std::pair<size_t, size_t>& w) { return position < w.first; });
  if (word != words_.begin()) now.spokenByte = std::prev(word)->second;
  return now;
}

float AvatarVoice::level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return levelLocked();
}

float AvatarVoice::levelLocked() const {
  if (position_ == 0 || blocks_.empty()) return 0.0f;
  // The last 30 ms handed out, so the mouth neither flickers nor lags the voice.
  const size_t last = std::min((position_ - 1) / kBlock, blocks_.size() - 1);
  const size_t first = last >= 2 ? last - 2 : 0;
  float sum = 0;
  for (size_t b = first; b <= last; ++b) sum += blocks_[b];
  return sum / static_cast<float>(last - first + 1);
}

void AvatarVoice::becomeIdle() {
  text_.clear();
  voice_.clear();
  samples_.clear();
  samples_.shrink_to_fit();
  blocks_.clear();
  words_.clear();
  position_ = 0;
  started_ = false;
  dropped_ = 0;
}

void AvatarVoice::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || generation_ != synthesised_; });
    if (stopping_) return;
    synthesised_ = generation_;
    const uint64_t generation = generation_;
    const std::string text = text_;
    if (text.empty()) continue;
    lock.unlock();
    synthesise(generation, text, voiceFor(text));
    lock.lock();
  }
}

void AvatarVoice::synthesise(uint64_t generation, const std::string& text,
                             const std::string& voice) {
  std::lock_guard<std::mutex> engine(espeakMutex());
  const int rate = espeakRate();
  if (rate <= 0 || espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
    append(generation, {}, true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    voice_ = voice;
  }
  Synthesis synthesis;
  synthesis.inputRate = rate;
  synthesis.deliver = [this, generation](const std::vector<int16_t>& samples, bool done) {
    return append(generation, samples, done);
  };
  synthesis.word = [this, generation, &text](uint64_t sample, int character) {
    // espeak counts characters; the subtitle wants the byte where the word starts.
    size_t byte = 0;
    for (int c = 1; c < character && byte < text.size(); ++c) nextCodePoint(text, byte);
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    if (words_.empty() || words_.back().first <= sample) {
      words_.emplace_back(static_cast<size_t>(sample), byte);
    }
  };
  espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
               &synthesis);
  if (!synthesis.stopped) synthesis.resample(true);
}

bool AvatarVoice::append(uint64_t generation, const std::vector<int16_t>& samples, bool done) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return false;
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (!started_) {
    // Drop the lead-in, a whole block at a time, up to the first block loud enough to hear;
    // a part block waits for more samples. An answer that never gets there is dropped whole.
    size_t quiet = 0;
    while (quiet + kBlock <= samples_.size() &&
           loudness(samples_.data() + quiet, kBlock) < kOnsetLevel) {
      quiet += kBlock;
    }
    started_ = quiet + kBlock <= samples_.size();
    if (done && !started_) quiet = samples_.size();
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(quiet));
    dropped_ += quiet;
    if (!started_ && !done) return true;
  }
  // Loudness for every block that is now whole, and for the tail once the answer is complete.
  for (size_t b = blocks_.size(); (b + 1) * kBlock <= samples_.size(); ++b) {
    blocks_.push_back(loudness(samples_.data() + b * kBlock, kBlock));
  }
  if (done && blocks_.size() * kBlock < samples_.size()) {
    const size_t start = blocks_.size() * kBlock;
    blocks_.push_back(loudness(samples_.data() + start, samples_.size() - start));
  }
  if (done) {
    complete_ = true;
    if (position_ == samples_.size()) becomeIdle();
  }
  return true;
}

}  // namespace dhsim
