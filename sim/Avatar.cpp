#include "sim/Avatar.h"

#include "sim/AvatarFace.h"
#include "sim/AvatarVoice.h"

namespace dhsim {

namespace {

// The face follows the voice: the mouth opens with the loudness of the speech handed out last.
class SpeakingAvatar : public Avatar {
 public:
  void say(const std::string& text) override { voice_.say(text); }
  void drawFrame(std::chrono::nanoseconds t, int width, int height, uint8_t* bgra,
                 int stride) override {
    const AvatarVoice::Now now = voice_.now();
    face_.draw(t, width, height, bgra, stride, now.level, now.text, now.spokenByte);
  }
  void nextAudio(int16_t* out, size_t count) override { voice_.nextAudio(out, count); }
  bool speaking() const override { return voice_.speaking(); }
  std::string subtitle() const override { return voice_.subtitle(); }

 private:
  AvatarFace face_;
  AvatarVoice voice_;
};

}  // namespace

std::shared_ptr<Avatar> Avatar::create() { return std::make_shared<SpeakingAvatar>(); }

}  // namespace dhsim
