// The GPU size limits and the page asset types the document side fills.
#include <gtest/gtest.h>

#include "kd/app/app.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/storage_buffer.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

// Copying a mesh copies the pointer to its lists, so both copies see the same data. Byte counts
// are the element count times the element size: 1000 color vertices at 16 bytes give 16000, and
// 3000 indices at 4 bytes give 12000.
TEST(PageAssetTypes, MeshCopiesShareTheirListsAndCountBytesPerVertexKind) {
  mesh::ColorMesh a(std::vector<vertex::ColorVertex>(1000), std::vector<uint32_t>(3000));
  const mesh::ColorMesh b = a;
  EXPECT_EQ(a.vertices.get(), b.vertices.get());
  EXPECT_EQ(a.vertex_bytes(), 16000u);
  EXPECT_EQ(a.index_bytes(), 12000u);
  EXPECT_EQ(mesh::ImageMesh(std::vector<vertex::ImageVertex>(1000), {}).vertex_bytes(), 28000u);
  EXPECT_EQ(mesh::HighlightMesh(std::vector<vertex::HighlightVertex>(1000), {}).vertex_bytes(), 8000u);
  // Three vertices without indices still count as empty, so the vertex list alone does not decide
  // it. A default mesh, built from no lists, must answer too.
  EXPECT_TRUE(mesh::ImageMesh(std::vector<vertex::ImageVertex>(3), {}).empty());
  EXPECT_TRUE(mesh::ColorMesh().empty());
}

TEST(PageAssetTypes, AtlasImagesDescribeTheirTexturesAndSamplers) {
  using kd::gpu::FilterMode;
  EXPECT_EQ(image::full_mip_level_count(1, 1), 1u);
  // The longer side decides: 1024 halves down to 1 in 11 levels. 1023 rounds down to 511, 255 and
  // so on, and reaches 1 after 10.
  EXPECT_EQ(image::full_mip_level_count(1024, 300), 11u);
  EXPECT_EQ(image::full_mip_level_count(1023, 1), 10u);
  // The levels are 4×2, 2×1 and 1×1: a side stays at 1 once it gets there. At 4 bytes per texel, 8
  // + 2 + 1 texels make 44 bytes.
  EXPECT_EQ(image::mip_chain_bytes(4, 2, 3), (8u + 2u + 1u) * 4u);

  const auto glyphs = image::glyph_atlas_image(64, 32, std::vector<uint8_t>(64 * 32 * 4));
  EXPECT_EQ(glyphs.texture_descriptor.label, "TelvoMsdfTexture");
  EXPECT_EQ(glyphs.texture_descriptor.mip_level_count, 1u);
  EXPECT_EQ(glyphs.sampler_descriptor.mag_filter, FilterMode::linear);
  EXPECT_EQ(glyphs.sampler_descriptor.mipmap_filter, FilterMode::nearest);

  // The pixels passed in cover all 7 levels, from 64×32 down to 1×1, where the glyph atlas above
  // takes its base level alone.
  const auto images = image::image_atlas_image(64, 32, std::vector<uint8_t>(image::mip_chain_bytes(64, 32, 7)));
  EXPECT_EQ(images.texture_descriptor.label, "TelvoImageTexture");
  EXPECT_EQ(images.texture_descriptor.mip_level_count, 7u);
  EXPECT_EQ(images.sampler_descriptor.mag_filter, FilterMode::nearest);
  EXPECT_EQ(images.sampler_descriptor.mipmap_filter, FilterMode::linear);
  for (const auto* img : {&glyphs, &images}) {
    EXPECT_EQ(img->texture_descriptor.usage,
              kd::gpu::TextureUsage::COPY_DST | kd::gpu::TextureUsage::TEXTURE_BINDING);
    EXPECT_EQ(img->sampler_descriptor.min_filter, FilterMode::linear);
    EXPECT_EQ(img->sampler_descriptor.address_mode_u, kd::gpu::AddressMode::clamp_to_edge);
  }
}

TEST(PageAssetTypes, TheDocumentPluginRegistersEveryStore) {
  kd::app::App app;
  app.add_plugin(document::DocumentPlugin{});
  auto& w = app.world();
  ASSERT_TRUE(w.contains_resource<kd::app::Assets<mesh::ColorMesh>>());
  ASSERT_TRUE(w.contains_resource<kd::app::Assets<mesh::ImageMesh>>());
  ASSERT_TRUE(w.contains_resource<kd::app::Assets<mesh::HighlightMesh>>());
  ASSERT_TRUE(w.contains_resource<kd::app::Assets<image::TelvoImage>>());
  ASSERT_TRUE(w.contains_resource<kd::app::Assets<storage_buffer::TelvoStorageBuffer>>());
  auto& buffers = w.resource_mut<kd::app::Assets<storage_buffer::TelvoStorageBuffer>>();
  // Three 4-byte elements give 12 bytes. The lookup is asserted first because the line after it
  // dereferences the pointer.
  const auto h = buffers.add(storage_buffer::TelvoStorageBuffer({1, 2, 3}));
  ASSERT_NE(buffers.get(h), nullptr);
  EXPECT_EQ(buffers.get(h)->bytes(), 12u);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
