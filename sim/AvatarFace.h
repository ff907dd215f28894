// The avatar's drawn face (cairo): head, eyes that blink on a fixed rhythm of media time, a
// mouth opened as far as the voice is loud, and the words being spoken as a subtitle (pango,
// with whatever installed font has the glyphs, Chinese included).
//
// Threads: draw() from one thread at a time (a mutex guards the cached layers, so the drawing
// thread may change). Ownership: owned by the Avatar; holds its own pango font map.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoFontMap PangoFontMap;

namespace dhsim {

class AvatarFace {
 public:
  AvatarFace();
  ~AvatarFace();
  AvatarFace(const AvatarFace&) = delete;
  AvatarFace& operator=(const AvatarFace&) = delete;

  // Draws the face at media time `t` into `bgra` (`width` x `height`, `stride` bytes per row,
  // opaque). `mouth` is the opening, 0 (closed, the idle face) to 1 (wide open); `subtitle` is
  // drawn at the bottom when not empty, up to three lines at a time: the ones around the word
  // starting at byte `spokenByte`. Sizes below 1x1 or rows too short draw nothing.
  void draw(std::chrono::nanoseconds t, int width, int height, uint8_t* bgra, int stride,
            float mouth, const std::string& subtitle, size_t spokenByte = 0);

  struct Area {
    int x, y, width, height;
  };
  // Where the mouth is drawn in a frame of this size: the part that changes while speaking.
  static Area mouthArea(int width, int height);
  // How far the eyes are open at media time `t`: 1 open, 0 shut (they blink every 4 s).
  static double eyeOpening(std::chrono::nanoseconds t);

 private:
  struct CaptionLine {
    size_t start;     // byte of the text where the line starts
    int top, bottom;  // pixels in the caption's text layer
  };
  void drawInto(cairo_surface_t* target, std::chrono::nanoseconds t, int width, int height,
                float mouth, const std::string& subtitle, size_t spokenByte);
  void drawCaption(cairo_t* cr, const std::string& text, size_t spokenByte, int width, int height);
  cairo_surface_t* background(int width, int height);
  // Lays `text` out for this frame size into caption_ and captionLines_, unless it is already.
  void layOutCaption(const std::string& text, int width, int height);

  std::mutex mutex_;
  PangoFontMap* fontMap_ = nullptr;
  // Head, hair and shoulders for the last size drawn.
  cairo_surface_t* background_ = nullptr;
  int backgroundWidth_ = 0;
  int backgroundHeight_ = 0;
  // The subtitle for the last text and size drawn: white text on a clear layer, every line.
  cairo_surface_t* caption_ = nullptr;
  std::vector<CaptionLine> captionLines_;
  std::string captionText_;
  int captionWidth_ = 0;
  int captionHeight_ = 0;
};

}  // namespace dhsim
