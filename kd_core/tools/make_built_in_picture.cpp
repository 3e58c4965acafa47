// Draws the built-in picture and writes it as a scrambled JPEG for embedding.
// Usage: kd_make_built_in_picture OUT
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// After <cstdio>: the header uses size_t and FILE without including them.
#include <jpeglib.h>

#include "plugins/telvo_app/picture_scramble.hpp"

namespace {

// Computes a picture pixel by pixel, compresses it to JPEG in memory, scrambles those bytes in
// place and writes them to the given path. draw() and encode() share these dimensions, and
// encode() relies on rows of kWidth * 3 bytes without padding. The sparks come from a hash of
// their index, not from a random source, so repeated runs place them alike.
constexpr int kWidth = 960;
constexpr int kHeight = 720;

struct Rgb {
  float r, g, b;
};

// t is not clamped here; draw() clamps the channels when it turns them into bytes.
Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Eases from 0 at e0 to 1 at e1 and stays flat outside; e0 and e1 must differ. smooth(0, 1.6, 0.8)
// has t = 0.5 and gives 0.25 * 2 = 0.5.
float smooth(float e0, float e1, float x) {
  float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// Negative inside the heart curve (x² + y² − 1)³ − x²y³.
float heart(float x, float y) {
  float a = x * x + y * y - 1.0f;
  return a * a * a - x * x * y * y * y;
}

// A small hash for the scattered sparks.
float hash(int i) {
  uint32_t h = uint32_t(i) * 2654435761u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  // 24 bits fit a float exactly, so the result lies in 0 to 1, both included.
  return float(h & 0xFFFFFF) / float(0xFFFFFF);
}

std::vector<unsigned char> draw() {
  std::vector<unsigned char> px(size_t(kWidth) * kHeight * 3);
  const Rgb dusk{0.10f, 0.05f, 0.18f}, rose{0.62f, 0.16f, 0.32f}, glow{1.0f, 0.78f, 0.62f}, core{0.93f, 0.20f, 0.30f};
  struct Spark {
    float x, y, r;
  };
  std::vector<Spark> sparks;
  for (int i = 0; i < 90; ++i) sparks.push_back({hash(3 * i) * kWidth, hash(3 * i + 1) * kHeight, 1.5f + 3.5f * hash(3 * i + 2)});
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Both axes are divided by half the height, so circles stay round: u runs from about -1.33
      // to 1.33, v from 1 at the top to -1.
      const float u = (x - kWidth * 0.5f) / (kHeight * 0.5f);
      const float v = (kHeight * 0.5f - y) / (kHeight * 0.5f);
      const float d = std::sqrt(u * u + v * v);
      Rgb c = mix(rose, dusk, smooth(0.0f, 1.6f, d));
      // Ripples spreading from the centre.
      c = mix(c, glow, 0.08f * (0.5f + 0.5f * std::cos(d * 28.0f)) * (1.0f - smooth(0.3f, 1.5f, d)));
      // The heart, scaled into the middle, with a soft rim.
      const float s = 1.9f;
      const float h = heart(u * s, v * s + 0.15f);
      // The sign of h becomes a narrow blend from 1 inside to 0 outside, which smooths the edge.
      const float inside = 1.0f - smooth(-0.02f, 0.02f, h);
      const float rim = std::exp(-std::abs(h) * 18.0f);
      c = mix(c, core, inside * (0.85f - 0.25f * v));
      c = mix(c, glow, 0.55f * rim);
      for (const Spark& sp : sparks) {
        const float dx = x - sp.x, dy = y - sp.y;
        const float k = std::exp(-(dx * dx + dy * dy) / (2 * sp.r * sp.r));
        c = mix(c, glow, 0.7f * k);
      }
      unsigned char* p = &px[(size_t(y) * kWidth + x) * 3];
      p[0] = (unsigned char)std::lround(std::clamp(c.r, 0.0f, 1.0f) * 255);
      p[1] = (unsigned char)std::lround(std::clamp(c.g, 0.0f, 1.0f) * 255);
      p[2] = (unsigned char)std::lround(std::clamp(c.b, 0.0f, 1.0f) * 255);
    }
  }
  return px;
}

std::vector<unsigned char> encode(const std::vector<unsigned char>& px) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The standard handler ends the process on a fatal error, so the calls below need no checks.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Must follow jpeg_set_defaults, which would reset the quality.
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(&px[size_t(cinfo.next_scanline) * kWidth * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // mem and size are final only after the finish call. The buffer belongs to the caller, hence the
  // copy here and the free below.
  std::vector<unsigned char> out(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  std::vector<unsigned char> jpeg = encode(draw());
  kd_core::plugins::telvo_app::scramble_picture(jpeg.data(), jpeg.data(), jpeg.size());
  std::FILE* f = std::fopen(argv[1], "wb");
  // fclose is checked too, because buffered bytes may fail to reach the disk only then.
  if (f == nullptr || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
