// The blend material's fragment stage on a real device: one-pixel quads of
// every blend mode over prepared side-buffer samples, read back and checked
// against the PDF blend formulas computed here on unpremultiplied colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/blend_materials.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/render_step_set.hpp"
#include "plugins/telvo_render/transparency/transparency.hpp"
#include "plugins/telvo_render/vertex.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using namespace kd::gpu;
namespace render = kd::render;
using Rgba = std::array<double, 4>;  // premultiplied

// ---- The reference: ISO 32000 blend functions on unpremultiplied colours. ----
double hard_light(double b, double s) { return s <= 0.5 ? b * 2 * s : b + (2 * s - 1) - b * (2 * s - 1); }
// The pieces meet at their borders: at s = 0.5 both returns give b, and at b = 0.25 the polynomial
// gives (4 - 12) * 0.25 + 4 = 2, times 0.25 = 0.5, which is also the square root of 0.25.
double soft_light(double b, double s) {
  if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
  const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
  return b + (2 * s - 1) * (d - b);
}
// The weights add up to 1, so adding d to all three channels raises the result by exactly d.
// set_lum relies on this.
double lum(const std::array<double, 3>& c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }
// Brings channels back into 0..1 by pulling them towards the luminosity l, which keeps l
// unchanged. For {1.2, 0.5, 0.2}, l is 0.677 and x is 1.2; the red channel becomes 0.677 + 0.523 *
// 0.323 / 0.523 = 1.
std::array<double, 3> clip(std::array<double, 3> c) {
  const double l = lum(c), n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
  // The test on l - n keeps the division away from zero when all the channels are equal; the
  // colour then becomes the grey l.
  if (n < 0)
    for (double& v : c) v = l - n > 0 ? l + (v - l) * l / (l - n) : l;
  if (x > 1)
    for (double& v : c) v = x - l > 0 ? l + (v - l) * (1 - l) / (x - l) : l;
  return c;
}
// Shifts all channels by the same amount to reach luminosity l. The shift can push a channel out
// of range, so clip must come last.
std::array<double, 3> set_lum(std::array<double, 3> c, double l) {
  const double d = l - lum(c);
  for (double& v : c) v += d;
  return clip(c);
}
double sat(const std::array<double, 3>& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }
// Stretches the channels so that the lowest becomes 0, the highest becomes s and the middle one
// keeps its relative place. {0.2, 0.5, 0.9} with s = 0.35 gives {0, 0.15, 0.35}. A grey has no
// spread to stretch and becomes black, which also avoids dividing by zero; set_lum then restores
// the brightness.
std::array<double, 3> set_sat(std::array<double, 3> c, double s) {
  const double lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
  for (double& v : c) v = hi > lo ? (v - lo) * s / (hi - lo) : 0;
  return c;
}
// Gives the blend function's result alone, without any alpha weighting, which blend() adds. `mode`
// is an index into kModes. Modes from 12 up need the whole colour at once, while the lower ones
// work channel by channel.
std::array<double, 3> mix(int mode, const std::array<double, 3>& b, const std::array<double, 3>& s) {
  std::array<double, 3> r{};
  if (mode >= 12) {
    if (mode == 12) return set_lum(set_sat(s, sat(b)), lum(b));
    if (mode == 13) return set_lum(set_sat(b, sat(s)), lum(b));
    if (mode == 14) return set_lum(s, lum(b));
    // Luminosity is Color with backdrop and source exchanged.
    return set_lum(b, lum(s));
  }
  for (int i = 0; i < 3; ++i) {
    const double cb = b[i], cs = s[i];
    switch (mode) {
      case 0: r[i] = cs; break;
      case 1: r[i] = cb * cs; break;
      case 2: r[i] = cb + cs - cb * cs; break;
      // Overlay is hard light with the arguments swapped, so the backdrop and not the source picks
      // the branch.
      case 3: r[i] = hard_light(cs, cb); break;
      case 4: r[i] = std::min(cb, cs); break;
      case 5: r[i] = std::max(cb, cs); break;
      // The order of the tests matters: a black backdrop stays 0 even under a source of 1, and
      // only then does the second test catch the zero divisor 1 - cs.
      case 6: r[i] = cb <= 0 ? 0 : cs >= 1 ? 1 : std::min(1.0, cb / (1 - cs)); break;
      // Mirrors the dodge case: a white backdrop stays 1 even under a black source, and the second
      // test keeps cs = 0 out of the division.
      case 7: r[i] = cb >= 1 ? 1 : cs <= 0 ? 0 : 1 - std::min(1.0, (1 - cb) / cs); break;
      case 8: r[i] = hard_light(cb, cs); break;
      case 9: r[i] = soft_light(cb, cs); break;
      case 10: r[i] = std::abs(cb - cs); break;
      default: r[i] = cb + cs - 2 * cb * cs; break;
    }
  }
  return r;
}
// Undoes the premultiplication. Alpha 0 returns black instead of dividing by zero; blend()
// multiplies the mixed colour by both alphas, so that black never reaches the result. The limit of
// 1 absorbs bytes whose rounding left a colour slightly above its alpha.
std::array<double, 3> straight(const Rgba& c) {
  if (c[3] <= 0) return {0, 0, 0};
  return {std::min(1.0, c[0] / c[3]), std::min(1.0, c[1] / c[3]), std::min(1.0, c[2] / c[3])};
}
/// Source s over backdrop b by `mode`, both premultiplied.
Rgba blend(int mode, const Rgba& b, const Rgba& s) {
  const auto m = mix(mode, straight(b), straight(s));
  Rgba r;
  // Three shares: backdrop where the source does not cover, source where the backdrop does not
  // cover, and the mixed colour where both do. With backdrop alpha 1 and source alpha 0.5 the
  // result is half b and half m. With backdrop alpha 0 it is s itself, whatever the mode.
  for (int i = 0; i < 3; ++i) r[i] = (1 - s[3]) * b[i] + (1 - b[3]) * s[i] + b[3] * s[3] * m[i];
  r[3] = b[3] + s[3] - b[3] * s[3];
  return r;
}

// Rounds to the nearest level, with halves going up: 0.5 is 127.5 and becomes 128. Clamping first
// keeps the cast within a byte.
uint8_t byte_of(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }
// Red sits in the lowest byte and alpha in the highest, the same order that pack() writes.
Rgba unpack(uint32_t w) { return {(w & 255) / 255.0, (w >> 8 & 255) / 255.0, (w >> 16 & 255) / 255.0, (w >> 24) / 255.0}; }
uint32_t pack(const Rgba& c) {
  return uint32_t(byte_of(c[0])) | uint32_t(byte_of(c[1])) << 8 | uint32_t(byte_of(c[2])) << 16 |
         uint32_t(byte_of(c[3])) << 24;
}
/// A straight colour at alpha a, as premultiplied bytes.
uint32_t premultiplied(const std::array<double, 3>& c, double a) { return pack({c[0] * a, c[1] * a, c[2] * a, a}); }

constexpr double kAlphas[] = {0, 0.25, 0.5, 1};
// Colour pairs (backdrop, source) that reach both sides of every branch, and a grey.
const std::array<double, 3> kColours[][2] = {
    {{0.2, 0.5, 0.9}, {0.8, 0.3, 0.6}}, {{0.9, 0.1, 0.4}, {0.1, 0.7, 1.0}}, {{0.5, 0.5, 0.5}, {0.25, 0.75, 0.0}}};
constexpr uint32_t kPairs = std::size(kColours);
// Each column is one combination of colour pair, backdrop alpha and source alpha: 3 pairs * 4 * 4
// = 48 columns. Each of the 16 rows is one blend mode, so a pixel tests exactly one case.
constexpr uint32_t kCols = 16 * kPairs, kRows = 16, kSamples = 4;

// The inputs of one column as premultiplied bytes. `backdrop` is what the side buffer holds before
// the draw, while `initial` is what a knockout object blends with instead.
struct Cell {
  uint32_t backdrop, initial, source;
};
Cell cell(uint32_t x) {
  // Splits the column number into its three indices. Column 27 is pair 1, and its remainder 11
  // gives backdrop alpha index 2 (0.5) and source alpha index 3 (1).
  const uint32_t pair = x / 16, ab = x % 16 / 4, as = x % 4;
  // The initial backdrop takes the pair's source colour at an alpha between 0.6 and 1. It thus
  // differs from `backdrop` in every column, and a shader reading the wrong buffer gives wrong
  // results.
  return {premultiplied(kColours[pair][0], kAlphas[ab]), premultiplied(kColours[pair][1], 0.6 + 0.4 * kAlphas[ab]),
          premultiplied(kColours[pair][1], kAlphas[as])};
}

class BlendShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_plugins(kd::app::DefaultPlugins{});
    render::RenderSettings settings;
    settings.synchronous_pipeline_compilation = true;
    app.add_plugin(render::RenderPlugin(settings, [] {}));
    app.add_plugin(view::TelvoViewPlugin{});
    using namespace kd::app;
    app.render_app().configure_sets(RenderSchedule,
                                    configure(RenderStepSet::PrepareImages).in_set(RenderSet::PrepareAssets),
                                    configure(RenderStepSet::PrepareMaterials).in_set(RenderSet::PrepareAssets),
                                    configure(RenderStepSet::PrepareMeshes).in_set(RenderSet::PrepareAssets),
                                    configure(RenderStepSet::Enqueue).in_set(RenderSet::Queue));
    app.add_plugin(material::TelvoMaterialPlugin<material::TelvoBlendVertexColorMaterial>{});
    app.add_plugin(transparency::TelvoTransparencyPlugin{});
    // Runs the app once before the test body. draw() later takes layouts and pipeline descriptions
    // from the render world.
    app.update();
  }
  const Device& device() { return app.world().resource<render::RenderDevice>().device; }
  // COPY_SRC is added to whatever usage is asked for, because draw() reads the side buffer back
  // after the pass.
  Buffer buffer(const std::string& label, uint32_t usage, std::span<const uint32_t> words) {
    auto b = device().create_buffer_init(label, usage | BufferUsage::COPY_SRC, std::as_bytes(words));
    EXPECT_TRUE(b.ok());
    return *b;
  }
  // Builds both the group for the samples being drawn into and the one for the initial backdrop,
  // since they share one layout. The 16 bytes of `shape` are the four words of shape_words.
  BindGroup side_group(const Buffer& shape, const Buffer& samples) {
    const auto& layout = app.render_app().world().resource<transparency::TelvoTransparentSideBufferLayout>().layout;
    auto g = device().create_bind_group({"TestSide", layout, {{0, BufferBinding{shape, 0, 16}}, {1, BufferBinding{samples}}}});
    EXPECT_TRUE(g.ok());
    return *g;
  }

  /// Draws one quad per cell (twice over each cell when `twice`), with the
  /// instance word `instance`, over `current`; returns the buffer read back.
  std::vector<uint32_t> draw(const std::vector<uint32_t>& current, const Buffer& initial, uint32_t instance,
                             bool twice) {
    const std::array<uint32_t, 4> shape_words{kCols, kRows, kSamples, 0};
    const Buffer shape = buffer("TestShape", BufferUsage::UNIFORM, shape_words);
    const Buffer side = buffer("TestSideBuffer", BufferUsage::STORAGE, current);
    // Clip from pixel coordinates, y down.
    std::array<float, 64> matrix{};
    // Columns follow one another, with the translation in the last four values. Thus x maps to 2x
    // / 48 - 1 and y to 1 - 2y / 16: pixel (0, 0) lands on clip (-1, 1) and (48, 16) on (1, -1).
    const float m[16] = {2.0f / kCols, 0, 0, 0, 0, -2.0f / kRows, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
    std::memcpy(matrix.data(), m, sizeof m);
    auto view_buffer = device().create_buffer_init("TestView", BufferUsage::UNIFORM, std::as_bytes(std::span(matrix)));
    auto depth = device().create_texture({"TestDepth", {kCols, kRows, 1}, 1, kSamples, TextureDimension::d2,
                                          TextureFormat::depth32float,
                                          TextureUsage::TEXTURE_BINDING | TextureUsage::RENDER_ATTACHMENT, {}});
    // The pass needs an attachment of the right size and sample count, but the results are taken
    // from the side buffer and this texture is never read back.
    auto colour = device().create_texture({"TestColour", {kCols, kRows, 1}, 1, kSamples, TextureDimension::d2,
                                           TextureFormat::rgba8unorm, TextureUsage::RENDER_ATTACHMENT, {}});
    EXPECT_TRUE(view_buffer.ok() && depth.ok() && colour.ok());
    const auto& world = app.render_app().world();
    auto view_group = device().create_bind_group({"TestViewAndDepth", world.resource<view::TelvoViewAndDepthLayout>().layout,
                                                  {{0, BufferBinding{*view_buffer, 0, 64}}, {1, *depth->create_view()}}});
    EXPECT_TRUE(view_group.ok());

    std::vector<vertex::ColorVertex> vertices;
    std::vector<uint32_t> indices;
    for (uint32_t y = 0; y < kRows; ++y)
      for (uint32_t x = 0; x < kCols; ++x) {
        const uint32_t c = cell(x).source;
        const auto base = uint32_t(vertices.size());
        // Each cell has its own four corners, k counting (0,0), (1,0), (0,1), (1,1). They all
        // carry the same colour, so interpolation cannot change it. The row number, which is the
        // blend mode, goes into the top byte of the vertex word.
        for (int k = 0; k < 4; ++k)
          vertices.push_back({float(x + k % 2), float(y + k / 2), y << 24 | 1u, uint8_t(c), uint8_t(c >> 8),
                              uint8_t(c >> 16), uint8_t(c >> 24)});
        // With `twice` the same two triangles are listed again, so every sample of the cell is
        // covered twice within a single draw.
        for (int t = 0; t < (twice ? 2 : 1); ++t) indices.insert(indices.end(), {base, base + 1, base + 2, base + 1, base + 3, base + 2});
      }
    auto vb = device().create_buffer_init("TestVertices", BufferUsage::VERTEX, std::as_bytes(std::span(vertices)));
    auto ib = device().create_buffer_init("TestIndices", BufferUsage::INDEX, std::as_bytes(std::span(indices)));
    EXPECT_TRUE(vb.ok() && ib.ok());

    const auto& description = *world.resource<transparency::TelvoTransparentPipelines>().get(
        kd::app::type_key<mesh::TelvoMesh<vertex::ColorVertex>>(),
        kd::app::type_key<material::TelvoBlendVertexColorMaterial>());
    auto pipeline = device().create_render_pipeline(description.specialize(
        {kd::app::type_key<mesh::TelvoMesh<vertex::ColorVertex>>(),
         kd::app::type_key<material::TelvoBlendVertexColorMaterial>(), kSamples}));
    EXPECT_TRUE(pipeline.ok()) << (pipeline.ok() ? "" : pipeline.error().message);
    // The empty result makes the size assertion in check() stop there, before anything is indexed.
    if (!pipeline.ok()) return {};

    CommandEncoder encoder = device().create_command_encoder("TestBlend");
    {
      RenderPassColorAttachment attachment{*colour->create_view()};
      // The pass lives only inside this block, so it is gone before encoder.finish() is called.
      RenderPassEncoder pass = encoder.begin_render_pass({"TestBlendPass", {attachment}, {}});
      pass.set_pipeline(*pipeline);
      const uint32_t offset = 0;
      // The view binding takes a dynamic offset, and the one matrix lies at offset 0.
      pass.set_bind_group(0, *view_group, std::span(&offset, 1));
      pass.set_bind_group(1, side_group(shape, side));
      // Group 1 is the buffer drawn into and read back below, group 2 the initial backdrop.
      // Swapping them would leave `side` without the result.
      pass.set_bind_group(2, side_group(shape, initial));
      pass.set_vertex_buffer(0, *vb);
      pass.set_index_buffer(*ib, IndexFormat::uint32);
      // The instance word travels as the first instance of a draw of one instance, so the shader
      // gets it as its instance index without a further buffer. The tests set bit 0 for a knockout
      // object and bit 1 when there is no initial backdrop.
      pass.draw_indexed(uint32_t(indices.size()), 1, 0, 0, instance);
    }
    auto commands = encoder.finish();
    EXPECT_TRUE(commands.ok());
    EXPECT_TRUE(device().queue().submit({*commands}).ok());
    auto bytes = read_buffer(device(), side);
    EXPECT_TRUE(bytes.ok());
    std::vector<uint32_t> words(bytes->size() / 4);
    std::memcpy(words.data(), bytes->data(), words.size() * 4);
    return words;
  }

  /// Every sample of every cell holding `word0(x)` and the second word `second`.
  static std::vector<uint32_t> filled(uint32_t (*word0)(uint32_t), uint32_t second) {
    // Two words per sample, with the four samples of a pixel next to each other and pixels row by
    // row. check() computes its index from the same layout, so both must change together. `word0`
    // is a plain function pointer, so the lambdas passed in cannot capture.
    std::vector<uint32_t> w;
    for (uint32_t y = 0; y < kRows; ++y)
      for (uint32_t x = 0; x < kCols; ++x)
        for (uint32_t s = 0; s < kSamples; ++s) w.insert(w.end(), {word0(x), second});
    return w;
  }

  kd::app::App app;
};

// The position of a name is its mode number, which is also the row in the drawing and the `mode`
// of mix().
constexpr const char* kModes[] = {"Normal",     "Multiply",  "Screen",     "Overlay", "Darken",     "Lighten",
                                  "ColorDodge", "ColorBurn", "HardLight",  "SoftLight", "Difference", "Exclusion",
                                  "Hue",        "Saturation", "Color",     "Luminosity"};

/// Checks every sample: colour against `want`, second word's alpha and shape bytes.
void check(const std::vector<uint32_t>& got, Rgba (*want)(int mode, uint32_t x), double (*want_alpha)(uint32_t x)) {
  ASSERT_EQ(got.size(), size_t(kCols) * kRows * kSamples * 2);
  // Counts every mismatch but prints only the first 12, so a broken shader does not flood the log.
  // The count goes up only after a tolerance test has failed, because && stops early otherwise.
  int bad = 0;
  for (uint32_t y = 0; y < kRows; ++y)
    for (uint32_t x = 0; x < kCols; ++x) {
      const Rgba w = want(int(y), x);
      for (uint32_t s = 0; s < kSamples; ++s) {
        // Row 1, column 2, sample 3 gives ((48 + 2) * 4 + 3) * 2 = 406, the colour word; the word
        // after it holds alpha and shape.
        const size_t at = ((size_t(y) * kCols + x) * kSamples + s) * 2;
        const Rgba c = unpack(got[at]);
        for (int ch = 0; ch < 4; ++ch) {
          // Two levels: each stored input and the result are rounded to 8 bits.
          if (std::abs(c[ch] - std::clamp(w[ch], 0.0, 1.0)) * 255 > 2.0 && bad++ < 12)
            ADD_FAILURE() << kModes[y] << " cell " << x << " sample " << s << " channel " << ch << ": got "
                          << c[ch] * 255 << ", want " << w[ch] * 255;
        }
        // The low byte is the group alpha and the next one the shape. Shape must be exactly 1 even
        // where the source alpha is 0, since the quad covers the whole pixel.
        const double ga = (got[at + 1] & 255) / 255.0, gs = (got[at + 1] >> 8 & 255) / 255.0;
        if ((std::abs(ga - want_alpha(x)) * 255 > 1.0 || gs != 1.0) && bad++ < 12)
          ADD_FAILURE() << kModes[y] << " cell " << x << ": group alpha " << ga * 255 << " shape " << gs * 255;
      }
    }
  EXPECT_EQ(bad, 0);
}

TEST_F(BlendShaderTest, PlainCompositingMatchesThePdfFormulasForEveryModeAndAlpha) {
  // Group alpha 0.2 before the object: it becomes 0.2 united with the object's alpha.
  const auto current = filled([](uint32_t x) { return cell(x).backdrop; }, 51);
  // This draw has neither flag bit set and must blend with the current samples alone. The buffer
  // has just two samples, the second all ones, so a stray read would disturb the colours.
  const std::vector<uint32_t> canary{0, 0, ~0u, ~0u};
  const Buffer initial = buffer("TestInitial", BufferUsage::STORAGE, canary);
  // Both rounds expect the same result: an object that covers a sample twice in one draw must be
  // composited there only once.
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "every quad drawn twice in the one draw" : "every quad once");
    check(
        draw(current, initial, 7u << 16, twice),
        [](int mode, uint32_t x) { return blend(mode, unpack(cell(x).backdrop), unpack(cell(x).source)); },
        [](uint32_t x) {
          // The 51 stored above is 51 / 255 = 0.2. A source alpha of 0.5 gives 0.2 + 0.5 - 0.1 =
          // 0.6.
          const double a = unpack(cell(x).source)[3];
          return 0.2 + a - 0.2 * a;
        });
  }
}

TEST_F(BlendShaderTest, KnockoutCompositesAgainstTheInitialBackdropAndReplacesTheGroupAlpha) {
  // The group's colour so far and its alpha must not matter for a shape-1 object.
  const auto current = filled([](uint32_t x) { return cell(x).backdrop; }, 200);
  std::vector<uint32_t> initial_words = filled([](uint32_t x) { return cell(x).initial; }, 0);
  const Buffer initial = buffer("TestInitial", BufferUsage::STORAGE, initial_words);
  // Bit 0 selects knockout. The expected colour starts from `initial` instead of `backdrop`, and
  // the expected group alpha is the source's own, with nothing left of the 200 stored before.
  check(
      draw(current, initial, 1u | 9u << 16, false),
      [](int mode, uint32_t x) { return blend(mode, unpack(cell(x).initial), unpack(cell(x).source)); },
      [](uint32_t x) { return unpack(cell(x).source)[3]; });
}

TEST_F(BlendShaderTest, KnockoutWithoutAnInitialBackdropNeverReadsTheDummy) {
  // A dummy whose second sample is all ones: any read of it shows.
  const auto current = filled([](uint32_t x) { return cell(x).backdrop; }, 0);
  const std::vector<uint32_t> canary{0, 0, ~0u, ~0u};
  const Buffer dummy = buffer("TestCanaryDummy", BufferUsage::STORAGE, canary);
  // Bit 1 says that there is no initial backdrop, so the object blends over full transparency.
  // blend() then returns the source unchanged in every mode, and all 16 rows expect the same
  // colours.
  check(
      draw(current, dummy, 1u | 2u | 3u << 16, false),
      [](int mode, uint32_t x) { return blend(mode, Rgba{0, 0, 0, 0}, unpack(cell(x).source)); },
      [](uint32_t x) { return unpack(cell(x).source)[3]; });
}

TEST(GroupWord, AlphaModeAndFlagsArePacked) {
  struct Case {
    float alpha;
    uint8_t mode;
    bool knockout_parent, isolated;
    uint32_t want;
  };
  // The low 24 bits hold alpha with 1.0 as 0x800000, so 0.5 is 0x400000. The mode starts at bit
  // 24, a knockout parent is bit 28 and isolated is bit 29: mode 15 with both flags gives 0x3F on
  // top. Alpha is limited to 0..1 first, and NaN counts as 0.
  const Case cases[] = {{1.0f, 0, false, false, 0x800000u},
                        {0.5f, 3, false, false, 0x03400000u},
                        {2.0f, 15, true, true, 0x3F800000u},
                        {-1.0f, 1, false, true, 0x21000000u},
                        {std::nanf(""), 2, true, false, 0x12000000u}};
  for (const Case& c : cases)
    EXPECT_EQ(transparency::group_word(c.alpha, c.mode, c.knockout_parent, c.isolated), c.want) << c.alpha;
}

TEST(TransparentList, GroupsGetTheirBuffersBackdropsAndWords) {
  using R = transparency::RenderTransparentRend;
  using K = transparency::PreparedTransparentRend::Kind;
  auto begin = [](float alpha, uint8_t mode, bool isolated, bool knockout) {
    R r;
    r.kind = R::Kind::BeginGroup;
    // Here isolated comes before knockout, whereas group_word() takes the parent's knockout flag
    // first and isolated second.
    r.group = {alpha, mode, isolated, knockout};
    return r;
  };
  const R end{R::Kind::EndGroup};
  // The kind is left at its default, which the expected lists count as geometry. Material value 7
  // has a pipeline in the lookup below and value 8 has none.
  R geometry;
  geometry.material = {kd::app::type_key<material::TelvoBlendVertexColorMaterial>(), 7};
  R unprepared = geometry;
  unprepared.material.value = 8;
  struct Case {
    const char* name;
    std::vector<R> rends;
    uint32_t side_buffers;
    // A backdrop of -1 means none. An EndGroup entry carries the values of the group that is
    // returned to, so the last one always shows -1 and 0 for the page.
    std::vector<std::tuple<K, int64_t, uint32_t, bool>> want;  // kind, initial backdrop, word, knockout
    bool left_out = false;
  };
  // Side buffers follow nesting depth, not the number of groups: the page plus three levels need
  // 4, while two siblings inside one group share a level and need 3 in all. A child normally
  // starts from its parent's buffer, but inside a knockout group it takes the parent's own initial
  // backdrop, hence 0 and not 1. An isolated child has none.
  const Case cases[] = {
      {"nothing", {}, 0, {}},
      {"one object on the page", {geometry}, 1, {{K::Geometry, -1, 0, false}}},
      {"three groups nested, none isolated or knockout",
       {begin(1, 0, false, false), begin(1, 0, false, false), begin(0.5f, 3, false, false), geometry, end, end, end},
       4,
       {{K::BeginGroup, 0, 0x800000, false},
        {K::BeginGroup, 1, 0x800000, false},
        {K::BeginGroup, 2, 0x03400000, false},
        {K::Geometry, -1, 0, false},
        {K::EndGroup, 1, 0x800000, false},
        {K::EndGroup, 0, 0x800000, false},
        {K::EndGroup, -1, 0, false}}},
      {"children of a knockout group start from its own initial backdrop",
       {begin(1, 0, false, true), begin(1, 0, false, false), end, begin(1, 1, true, false), end, end},
       3,
       {{K::BeginGroup, 0, 0x800000, true},
        {K::BeginGroup, 0, 0x10800000, false},
        {K::EndGroup, 0, 0x800000, true},
        {K::BeginGroup, -1, 0x31800000, false},
        {K::EndGroup, 0, 0x800000, true},
        {K::EndGroup, -1, 0, false}}},
      {"an unprepared object is left out, an open group closed",
       {begin(1, 0, true, false), unprepared, geometry},
       2,
       {{K::BeginGroup, -1, 0x20800000, false}, {K::Geometry, -1, 0, false}, {K::EndGroup, -1, 0, false}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transparency::RenderTransparentRends rends{c.rends, {}};
    bool left_out = false;
    // The lookup decides what can be drawn: nullopt drops the object from the list and sets
    // `left_out`.
    const auto list = transparency::prepare_list(
        rends,
        [](const R& r) -> std::optional<kd::render::CachedPipelineId> {
          if (r.material.value != 7) return std::nullopt;
          return kd::render::CachedPipelineId{};
        },
        left_out);
    EXPECT_EQ(list.side_buffers, c.side_buffers);
    EXPECT_EQ(left_out, c.left_out);
    ASSERT_EQ(list.rends.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& [kind, backdrop, word, knockout] = c.want[i];
      const auto& e = list.rends[i];
      EXPECT_EQ(e.kind, kind) << i;
      // The other values in a geometry row only fill the tuple and are not compared.
      if (kind == K::Geometry) continue;
      EXPECT_EQ(e.initial_backdrop, backdrop) << i;
      EXPECT_EQ(e.group_word, word) << std::hex << i;
      EXPECT_EQ(e.knockout, knockout) << i;
    }
  }
}

TEST(TransparentList, GroupsAndTheListHoldTheBoundsOfTheGeometryInside) {
  using R = transparency::RenderTransparentRend;
  using K = transparency::PreparedTransparentRend::Kind;
  auto begin = [] {
    R r;
    r.kind = R::Kind::BeginGroup;
    return r;
  };
  const R end{R::Kind::EndGroup};
  // Material 8 marks an object that the lookup refuses.
  auto geometry = [](float x0, float y0, float x1, float y1, uint64_t material = 7) {
    R r;
    r.material = {kd::app::type_key<material::TelvoBlendVertexColorMaterial>(), material};
    r.bounds = {x0, y0, x1, y1};
    return r;
  };
  // Outer group: an object, an inner group with one object, an empty group and
  // an object whose material is not prepared (drawn later, so not counted yet);
  // then an object on the page.
  const transparency::RenderTransparentRends rends{
      {begin(), geometry(0, 0, 10, 10), begin(), geometry(50, -5, 60, 5), end, begin(), end, geometry(-100, -100, 0, 0, 8),
       end, geometry(200, 200, 210, 220)},
      {}};
  bool left_out = false;
  const auto list = transparency::prepare_list(
      rends,
      [](const R& r) -> std::optional<kd::render::CachedPipelineId> {
        if (r.material.value != 7) return std::nullopt;
        return kd::render::CachedPipelineId{};
      },
      left_out);
  EXPECT_TRUE(left_out);
  using B = rend::Bounds;
  // Nine entries remain of ten, as the object with material 8 is dropped; its corner at -100 must
  // not widen the group. The outer group joins (0, 0, 10, 10) and (50, -5, 60, 5) into (0, -5, 60,
  // 10). The begin and end entries of a group hold the same bounds, and the empty group holds
  // nothing(), which adds nothing to its parent.
  const std::vector<std::pair<K, B>> want{{K::BeginGroup, {0, -5, 60, 10}}, {K::Geometry, {0, 0, 10, 10}},
                                          {K::BeginGroup, {50, -5, 60, 5}}, {K::Geometry, {50, -5, 60, 5}},
                                          {K::EndGroup, {50, -5, 60, 5}},   {K::BeginGroup, B::nothing()},
                                          {K::EndGroup, B::nothing()},      {K::EndGroup, {0, -5, 60, 10}},
                                          {K::Geometry, {200, 200, 210, 220}}};
  ASSERT_EQ(list.rends.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list.rends[i].kind, want[i].first) << i;
    EXPECT_EQ(list.rends[i].bounds, want[i].second) << i;
  }
  EXPECT_EQ(list.bounds, (B{0, -5, 210, 220}));
  // Geometry whose bounds are not known counts as reaching everywhere.
  const auto unknown = transparency::prepare_list(
      transparency::RenderTransparentRends{{begin(), geometry(0, 0, 1, 1), R{R::Kind::Geometry}, end}, {}},
      [](const R&) -> std::optional<kd::render::CachedPipelineId> { return kd::render::CachedPipelineId{}; }, left_out);
  // B{} stands for everywhere, unlike nothing(). One such object is enough to make its group and
  // the whole list unbounded, however small the others are.
  EXPECT_EQ(unknown.bounds, B{});
  EXPECT_EQ(unknown.rends[0].bounds, B{});
}

// A sample takes two words, or 8 bytes. A row of 3840 pixels with 4 samples is 122880 bytes, and
// 134217728 / 122880 rounds down to 1092. At 1280 pixels 3276 rows would fit, so the height of 800
// is the limit. A row of 100 single samples needs 800 bytes, so 799 gives 0 rows.
TEST(SideBufferBands, RowsPerBandFollowTheLimit) {
  EXPECT_EQ(transparency::band_rows(3840, 2160, 4, 128u << 20), 1092u) << "265 MB do not fit in 128 MiB";
  EXPECT_EQ(transparency::band_rows(1280, 800, 4, 128u << 20), 800u);
  EXPECT_EQ(transparency::band_rows(100, 10, 1, 799), 0u) << "not even one row";
  EXPECT_EQ(transparency::band_rows(100, 10, 1, 800), 1u);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
