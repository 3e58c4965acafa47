// The image material on the Vulkan device, from hand-made atlas, mask records
// and quads through the real render root: what is discarded, what is drawn and
// in which colour, mask pixels magnified and minified through the mip chain,
// turned pictures, and materials waiting for their atlas and mask buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kd/render/render_plugin.hpp"
#include "plugins/document/assets/atlases.hpp"
#include "plugins/document/assets/image_mask.hpp"
#include "plugins/telvo_render/image_material.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "render_root.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using namespace kd::gpu;
namespace render = kd::render;
using vertex::ImageVertex;
using Rgb = std::array<int, 3>;

constexpr uint32_t kWidth = 64, kHeight = 8;
constexpr Rgb kWhite{255, 255, 255};

/// A mask record of a stencil of w x h coverage bytes (0..255), quantised to
/// `bits`, with its mip chain, as the page assets write it for a one-texel
/// picture at (0, 0) of a one-texel atlas.
std::vector<uint32_t> mask_record(const std::vector<uint8_t>& coverage, uint32_t w, uint32_t h, uint32_t bits,
                                  bool turned) {
  document::CachedImage img = document::build_stencil_tiles(coverage, w, h, bits, 1u << 20);
  EXPECT_EQ(img.tiles.size(), 1u);
  if (img.tiles.empty()) return {};
  std::vector<uint32_t> record(document::mask_record_words(img.tiles[0]));
  document::write_mask_record(record, 0, img.tiles[0], 0, 0, turned, 1, 1);
  return record;
}

struct Quad {
  float x0, y0, x1, y1;  // pixels, y down
  std::array<uint8_t, 4> color;
  uint32_t mask;
  bool turned = false;  // atlas coordinates swapped, as for a picture stored turned
  float uv_end = 1;      // atlas coordinates run 0..uv_end across the quad
};

struct Rig {
  kd::app::App app;
  Texture output;

  explicit Rig(uint32_t samples) {
    kd_test::add_headless_render_root(app);
    app.add_plugin(mesh_plugin::TelvoMeshPlugin<ImageVertex>{});
    output = kd_test::spawn_offscreen_view(app, kWidth, kHeight, samples, float(kWidth), float(kHeight));
  }
  const Device& device() { return app.world().resource<render::RenderDevice>().device; }

  /// One white texel as the atlas, `masks` as the mask buffer, the quads as one mesh.
  void show(const std::vector<Quad>& quads, std::vector<uint32_t> masks) {
    std::vector<ImageVertex> vs;
    std::vector<uint32_t> is;
    for (const Quad& q : quads) {
      const auto b = uint32_t(vs.size());
      auto corner = [&](float x, float y, float u, float v) {
        if (q.turned) std::swap(u, v);
        vs.push_back({x, -y, 16, q.color[0], q.color[1], q.color[2], q.color[3], u, v, q.mask});
      };
      const float e = q.uv_end;
      corner(q.x0, q.y0, 0, 0);
      corner(q.x1, q.y0, e, 0);
      corner(q.x1, q.y1, e, e);
      corner(q.x0, q.y1, 0, e);
      is.insert(is.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
    }
    kd::app::World& w = app.world();
    auto mesh = w.resource_mut<kd::app::Assets<mesh::ImageMesh>>().add(mesh::ImageMesh(std::move(vs), std::move(is), true));
    image = w.resource_mut<kd::app::Assets<image::TelvoImage>>().add(image::image_atlas_image(1, 1, {255, 255, 255, 255}));
    buffer = w.resource_mut<kd::app::Assets<storage_buffer::TelvoStorageBuffer>>().add(
        storage_buffer::TelvoStorageBuffer(std::move(masks)));
    material = w.resource_mut<kd::app::Assets<material::TelvoImageMaterial>>().add({image, buffer});
    auto& rends = w.resource_mut<rend::OpaqueRends<rend::Opaque>>();
    rends.rends.push_back({mesh, material, 0, 1});
    rends.ranges = {{0, uint32_t(quads.size() * 6)}};
  }

  /// The output once its uploads are in.
  std::vector<std::byte> settle() {
    auto px = kd_test::settled_output(app, output);
    EXPECT_TRUE(px.has_value()) << "the output did not settle";
    return px ? std::move(*px) : std::vector<std::byte>{};
  }

  kd::app::Handle<image::TelvoImage> image;
  kd::app::Handle<storage_buffer::TelvoStorageBuffer> buffer;
  kd::app::Handle<material::TelvoImageMaterial> material;
};

Rgb at(const std::vector<std::byte>& px, uint32_t x, uint32_t y) {
  const std::byte* b = px.data() + (size_t(y) * kWidth + x) * 4;
  return {int(b[0]), int(b[1]), int(b[2])};
}

TEST(ImageMaterialTest, CoverageAndAlphaOnlyDecideWhetherAFragmentIsDrawnInItsStraightColour) {
  // A 4x1 8-bit soft mask: half, 7/255 (below 0.03), 8/255 (above), none.
  const std::vector<uint32_t> soft = mask_record({128, 7, 8, 0}, 4, 1, 8, false);
  // An L of 1-bit mask pixels, 4 x 4: the left column and the bottom row.
  std::vector<uint8_t> l_shape(16, 0);
  for (int i = 0; i < 4; ++i) l_shape[size_t(i) * 4] = l_shape[12 + size_t(i)] = 255;
  const std::vector<uint32_t> upright = mask_record(l_shape, 4, 4, 1, false);
  const std::vector<uint32_t> turned = mask_record(l_shape, 4, 4, 1, true);
  // 16 x 16, 1 bit: one pixel in each 4 x 4 block of the left half, so mip 2
  // holds 1 (of 16) on the left and 0 on the right.
  std::vector<uint8_t> sparse(256, 0);
  for (int y = 0; y < 16; y += 4)
    for (int x = 0; x < 8; x += 4) sparse[size_t(y) * 16 + size_t(x)] = 255;
  const std::vector<uint32_t> sparse_record = mask_record(sparse, 16, 16, 1, false);
  // 16 x 16, 1 bit: columns 4..7 covered. Shown 5 pixels wide, screen column 0
  // spans mask columns 0..3.2, all uncovered.
  std::vector<uint8_t> band(256, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 4; x < 8; ++x) band[size_t(y) * 16 + size_t(x)] = 255;
  const std::vector<uint32_t> band_record = mask_record(band, 16, 16, 1, false);

  std::vector<uint32_t> masks;
  auto place = [&](const std::vector<uint32_t>& r) {
    const auto at = uint32_t(masks.size());
    masks.insert(masks.end(), r.begin(), r.end());
    return at;
  };
  const uint32_t soft_at = place(soft), upright_at = place(upright), turned_at = place(turned),
                 sparse_at = place(sparse_record), band_at = place(band_record);
  constexpr uint32_t none = vertex::kNoMask;
  const std::array<uint8_t, 4> brick{200, 100, 50, 255};

  for (uint32_t samples : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(samples) + " samples");
    Rig rig(samples);
    rig.show({{0, 0, 4, 8, {8, 8, 0, 8}, none},         // alpha 8/255 > 0.03: drawn, colour / alpha = yellow
              {4, 0, 8, 8, {7, 7, 0, 7}, none},         // 7/255 <= 0.03: discarded
              {8, 0, 24, 8, brick, soft_at},            // 4 mask pixels of 4 x 8 screen pixels each
              {24, 0, 32, 8, brick, upright_at},        // each mask pixel 2 x 2 screen pixels
              {32, 0, 40, 8, brick, turned_at, true},   // the same, stored turned
              {40, 0, 44, 4, brick, sparse_at},         // mip 2 exactly
              {48, 0, 53, 5, brick, band_at}},          // between mips 1 and 2
             masks);
    const auto px = rig.settle();
    ASSERT_EQ(px.size(), size_t(kWidth) * kHeight * 4);
    const Rgb yellow{255, 255, 0}, red{200, 100, 50};
    for (uint32_t y : {0u, 7u}) {
      EXPECT_EQ(at(px, 2, y), yellow);
      EXPECT_EQ(at(px, 6, y), kWhite);
      // Coverage 0.5 draws the full colour; 7/255 is discarded, 8/255 drawn.
      const Rgb soft_want[4] = {red, kWhite, red, kWhite};
      for (uint32_t x = 8; x < 24; ++x) EXPECT_EQ(at(px, x, y), soft_want[(x - 8) / 4]) << "soft mask column " << x;
    }
    // Hard steps of whole mask pixels, the same whether stored turned or not.
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        const bool covered = x / 2 == 0 || y / 2 == 3;
        EXPECT_EQ(at(px, 24 + x, y), covered ? red : kWhite) << "upright L at " << x << "," << y;
        EXPECT_EQ(at(px, 32 + x, y), covered ? red : kWhite) << "turned L at " << x << "," << y;
      }
    // Mip 2 read at its pixel centres: 1 of 16 is above the threshold.
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(at(px, 40 + x, y), x < 2 ? red : kWhite) << "mip 2 at " << x << "," << y;
    // The first screen column shows only uncovered mask pixels; the next one
    // reaches the band.
    for (uint32_t y = 1; y < 4; ++y) {
      EXPECT_EQ(at(px, 48, y), kWhite) << "left edge row " << y;
      EXPECT_EQ(at(px, 49, y), red) << "band row " << y;
    }
  }
}

// The opaque pass shows coverage only through the 0.03 threshold on
// coverage x alpha, so each probe draws a mask twice, with the vertex alpha just
// below and just above 0.03 / coverage: the first must be discarded, the second
// drawn. Masks are uniform where the footprint spans several pixels, so the
// bilinear weights do not matter; the atlas coordinates run past 1 to reach
// the far mips, where every tap clamps to the last pixel.
TEST(ImageMaterialTest, CoverageReadThroughTheMipChainMatchesTheWriter) {
  struct Probe {
    const char* name;
    std::vector<uint8_t> coverage;
    uint32_t w, h, bits;
    float uv_end;       // with 4-pixel quads: the mip level is log2(max(w, h) * uv_end / 4)
    uint8_t below, above;  // alpha bytes around 0.03 / expected coverage
  };
  auto block = [](uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    std::vector<uint8_t> c(size_t(w) * h, 0);
    for (uint32_t y = 0; y < bh; ++y)
      for (uint32_t x = 0; x < bw; ++x) c[size_t(y) * w + x] = 255;
    return c;
  };
  const Probe probes[] = {
      // 16 of 64 pixels at level 6, past the 4-level chain: its 1x1 mip, 16/64.
      {"past the chain", block(8, 8, 4, 4), 8, 8, 1, 32, 30, 31},
      // 3 x 5: mip 1 is 1 x 2 (from bit 16), mip 2 1 x 1 (from bit 24) = twice (4 + 0) of 16.
      {"3 x 5 at mip 2", block(3, 5, 2, 2), 3, 5, 1, 3.2f, 15, 16},
      // 2 bits, every pixel 1 of 3: mip 2 holds 16 of 48.
      {"2 bits at mip 2", std::vector<uint8_t>(64, 85), 8, 8, 2, 2, 22, 23},
      // 4 bits, every pixel 1 of 15: mip 1 holds 4 of 60.
      {"4 bits at mip 1", std::vector<uint8_t>(64, 17), 8, 8, 4, 1, 114, 115},
      // 8 bits, every pixel 51 of 255: mip 1 takes the mean, 51 of 255.
      {"8 bits at mip 1", std::vector<uint8_t>(64, 51), 8, 8, 8, 1, 38, 39},
  };
  std::vector<uint32_t> masks;
  std::vector<Quad> quads;
  float x = 0;
  for (const Probe& p : probes) {
    const std::vector<uint32_t> r = mask_record(p.coverage, p.w, p.h, p.bits, false);
    const auto at = uint32_t(masks.size());
    masks.insert(masks.end(), r.begin(), r.end());
    for (uint8_t a : {p.below, p.above}) {
      quads.push_back({x, 0, x + 4, 4, {a, a, 0, a}, at, false, p.uv_end});
      x += 4;
    }
  }
  for (uint32_t samples : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(samples) + " samples");
    Rig rig(samples);
    rig.show(quads, masks);
    const auto px = rig.settle();
    ASSERT_EQ(px.size(), size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < std::size(probes); ++i) {
      const uint32_t left = uint32_t(i) * 8;
      EXPECT_EQ(at(px, left + 1, 1), kWhite) << probes[i].name << ": alpha " << int(probes[i].below) << " drawn";
      EXPECT_EQ(at(px, left + 5, 1), (Rgb{255, 255, 0})) << probes[i].name << ": alpha " << int(probes[i].above)
                                                          << " discarded";
    }
  }
}

TEST(ImageMaterialTest, AMaterialWaitsForItsAtlasAndItsMaskBuffer) {
  Rig rig(4);
  rig.app.update();  // finishes the plugins: the layout exists
  kd::app::World& render = rig.app.render_app().world();
  const auto& layout = render.resource<material::TelvoMaterialLayout<material::TelvoImageMaterial>>();
  ASSERT_TRUE(layout.layout.has_value());
  EXPECT_EQ(layout.layout->label(), "TelvoImageMaterialBindGroupLayout");

  const Device& device = rig.device();
  auto texture = device.create_texture({"T", {1, 1, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                        TextureUsage::TEXTURE_BINDING, {}});
  auto sampler = device.create_sampler({});
  auto buffer = device.create_buffer({"B", 4, BufferUsage::STORAGE, false});
  // The maps as the preparation fills them, here by hand.
  ASSERT_TRUE(texture.ok() && sampler.ok() && buffer.ok());
  material::TelvoImageMaterial m;
  m.image = rig.app.world().resource_mut<kd::app::Assets<image::TelvoImage>>().add(
      image::image_atlas_image(1, 1, {0, 0, 0, 0}));
  m.mask_buffer = rig.app.world().resource_mut<kd::app::Assets<storage_buffer::TelvoStorageBuffer>>().add(
      storage_buffer::TelvoStorageBuffer({0}));
  image_plugin::RenderTelvoImages images;
  storage_buffer_plugin::RenderTelvoStorageBuffers buffers;
  auto result = [&] { return material::image_material_bind_group(m, *layout.layout, device, images, buffers); };
  EXPECT_TRUE(std::holds_alternative<material::NotReady>(result())) << "neither is prepared";
  images.images.emplace(m.image.id(), image_plugin::PreparedTelvoImage{*texture->create_view(), *sampler});
  EXPECT_TRUE(std::holds_alternative<material::NotReady>(result())) << "the mask buffer is not prepared";
  buffers.buffers.emplace(m.mask_buffer.id(), *buffer);
  auto ready = result();
  ASSERT_TRUE(std::holds_alternative<BindGroup>(ready));
  EXPECT_EQ(std::get<BindGroup>(ready).label(), "TelvoImageMaterialBindGroup");
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
