/*
 * Wraps an image's pixel buffer in a GDK memory texture, choosing the GDK format from the image's
 * format and copying only where the alpha byte has to be filled in. An empty image, or one without
 * a buffer, gives null.
 */
#include "platform/desktop/DesktopTexture.h"

#include <cstring>
#include <memory>

namespace platform::desktop {

GdkTexture* textureFromImage(const Image& image) {
  if (image.isEmpty() || !image.buffer()) return nullptr;
  GdkMemoryFormat format = GDK_MEMORY_B8G8R8A8;
  std::shared_ptr<const Image::Buffer> pixels = image.buffer();
  size_t stride = image.stride();
  if (image.format() == PixelFormat::RGB8) {
    format = GDK_MEMORY_R8G8B8;
  } else if (image.format() == PixelFormat::BGRX8) {
    auto copy = std::make_shared<Image::Buffer>(stride * static_cast<size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y) {
      std::uint8_t* out = copy->data() + stride * static_cast<size_t>(y);
      std::memcpy(out, image.row(y), static_cast<size_t>(image.width()) * 4);
      // The fourth byte of BGRX carries no alpha, but GDK will read it as alpha.
      for (int x = 0; x < image.width(); ++x) out[x * 4 + 3] = 0xff;
    }
    pixels = std::move(copy);
  }
  // The bytes keep the image's buffer alive for as long as GDK needs it.
  auto* keep = new std::shared_ptr<const Image::Buffer>(pixels);
  // The last row counts only up to its last pixel, as its padding may be absent. An RGB image 10
  // wide and 4 high with stride 32 gives 32 * 3 + 30 = 126 bytes, not 128.
  size_t size = stride * static_cast<size_t>(image.height() - 1) +
                static_cast<size_t>(image.width()) * bytesPerPixel(image.format());
  GBytes* bytes = g_bytes_new_with_free_func(
      pixels->data(), size,
      [](gpointer data) { delete static_cast<std::shared_ptr<const Image::Buffer>*>(data); }, keep);
  GdkTexture* texture =
      gdk_memory_texture_new(image.width(), image.height(), format, bytes, stride);
  // The texture holds its own reference to the bytes.
  g_bytes_unref(bytes);
  return texture;
}

}  // namespace platform::desktop
