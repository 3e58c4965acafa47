// The corrector's shortcuts and its AVX2 passes against the plain rule: every
// pair of every texel tested, on the portable path. Fields must match bit for
// bit, on generated fields and on noisy ones full of crossings and ties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "distance_finder.hpp"
#include "error_correction.hpp"
#include "kd_msdf/msdf.hpp"
#include "shapes.hpp"

namespace kd_msdf {
namespace {

using test::v;

struct RawField {
  std::string name;
  Shape shape;
  std::uint32_t width = 0, height = 0;
  Projection projection;
  DistanceRange range{};
  std::vector<float> pixels;  // before correction
};

Shape prepared(Shape s) {
  s.normalize();
  edge_coloring_simple(s, 3.0, 0);
  return s;
}

// A field as generate_msdf writes it, before error correction.
RawField generated(const char* name, Shape shape, double s, bool inverse_y = false) {
  RawField f;
  f.name = name;
  f.shape = prepared(std::move(shape));
  f.shape.inverse_y_axis = inverse_y;
  const Bounds b = f.shape.bounds();
  const double border = 2;
  f.width = static_cast<std::uint32_t>(std::ceil((b.r - b.l) * s + 2 * border));
  f.height = static_cast<std::uint32_t>(std::ceil((b.t - b.b) * s + 2 * border));
  f.projection = Projection{{s, s}, {border / s - b.l, border / s - b.b}};
  f.range = {-2 / s, 2 / s};
  f.pixels.assign(3 * static_cast<std::size_t>(f.width) * f.height, 0.f);
  MsdfConfig config;
  config.error_correction.mode = ErrorCorrectionMode::Disabled;
  generate_msdf(f.pixels.data(), f.width, f.height, f.shape, f.projection, f.range, config);
  return f;
}

// A generated field with every channel disturbed: many texels where channels
// cross between neighbours and where the median changes side. With `levels`,
// values snap to a coarse grid around the outline value, so that channels tie
// and pair differences are exactly zero.
RawField noisy(const char* name, std::uint32_t seed, float amount, int levels) {
  Shape star;
  star.contours.push_back(test::star(v(0, 0), 1, 0.45, 5));
  RawField f = generated(name, std::move(star), 9);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-amount, amount);
  for (float& c : f.pixels) {
    c += noise(rng);
    if (levels) c = 0.5f + std::round((c - 0.5f) * levels) / levels;
  }
  return f;
}

std::vector<RawField> fields() {
  Shape square;
  square.contours.push_back(test::polygon({v(0, 0), v(0, 1), v(1, 1), v(1, 0)}));
  Shape ring;
  ring.contours.push_back(test::circle(v(0, 0), 1));
  ring.contours.push_back(test::reversed(test::circle(v(0, 0), 0.55)));
  Shape star;
  star.contours.push_back(test::star(v(0, 0), 1, 0.45, 5));
  Shape thin;  // a sliver and a notch, where artifacts are many
  thin.contours.push_back(test::polygon({v(0, 0), v(0, 1), v(0.08, 1), v(0.1, 0.1), v(1, 0.05), v(1, 0)}));
  std::vector<RawField> out;
  out.push_back(generated("square", square, 12));
  out.push_back(generated("ring", ring, 10));
  out.push_back(generated("star", star, 16));
  out.push_back(generated("star small", star, 5));
  out.push_back(generated("star inverted", star, 7, true));
  out.push_back(generated("sliver", thin, 11));
  out.push_back(generated("one row", square, 0.2));
  out.push_back(noisy("noisy", 1, 0.08f, 0));
  out.push_back(noisy("noisy strong", 2, 0.3f, 0));
  out.push_back(noisy("noisy ties", 3, 0.1f, 16));
  out.push_back(noisy("noisy coarse", 4, 0.3f, 4));
  return out;
}

std::vector<float> corrected(const RawField& f, const ErrorCorrectionConfig& config,
                             detail::CorrectorOptions options) {
  std::vector<float> pixels = f.pixels;
  detail::DistanceFinder finder(f.shape, true);
  detail::correct_errors(pixels.data(), f.width, f.height, f.shape, finder, f.projection, f.range, config,
                         options);
  return pixels;
}

std::size_t texels_changed(const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); i += 3) n += std::memcmp(&a[i], &b[i], 3 * sizeof(float)) != 0;
  return n;
}

TEST(ErrorCorrectionPaths, ShortcutsAndWidePassesGiveThePlainRulesField) {
  struct ModeCase {
    const char* name;
    ErrorCorrectionMode mode;
    DistanceCheckMode check;
  };
  const ModeCase modes[] = {
      {"edge priority, check at edge", ErrorCorrectionMode::EdgePriority, DistanceCheckMode::CheckDistanceAtEdge},
      {"edge priority, no check", ErrorCorrectionMode::EdgePriority, DistanceCheckMode::DoNotCheckDistance},
      {"edge priority, always check", ErrorCorrectionMode::EdgePriority, DistanceCheckMode::AlwaysCheckDistance},
      {"indiscriminate", ErrorCorrectionMode::Indiscriminate, DistanceCheckMode::DoNotCheckDistance},
      {"edge only", ErrorCorrectionMode::EdgeOnly, DistanceCheckMode::CheckDistanceAtEdge},
  };
  std::size_t flattened = 0;
  for (const RawField& f : fields()) {
    for (const ModeCase& m : modes) {
      ErrorCorrectionConfig config;
      config.mode = m.mode;
      config.distance_check_mode = m.check;
      const std::vector<float> plain = corrected(f, config, {false, false});
      flattened += texels_changed(plain, f.pixels);
      for (const detail::CorrectorOptions o :
           {detail::CorrectorOptions{true, true}, detail::CorrectorOptions{true, false},
            detail::CorrectorOptions{false, true}}) {
        const std::vector<float> fast = corrected(f, config, o);
        EXPECT_EQ(texels_changed(fast, plain), 0u)
            << f.name << ", " << m.name << ", shortcuts " << o.shortcuts << ", wide " << o.wide;
      }
    }
  }
  // The fields hold artifacts to find: the comparison is not of untouched copies.
  EXPECT_GT(flattened, 1000u);
}

}  // namespace
}  // namespace kd_msdf
