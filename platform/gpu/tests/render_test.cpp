// Rendering through the layer: a multisampled triangle resolved by a
// full-screen pass, checked pixel by pixel against the coverage of the
// standard 4x sample positions; a depth-only pass read back through a
// multisampled depth binding and a storage buffer at a dynamic offset.
#include <array>
#include <cmath>

#include "gpu_fixture.hpp"
#include "internal.hpp"
#include "kd/gpu/tracked_render_pass.hpp"

namespace kd::gpu::testing {
namespace {

// Uploaded as raw bytes, so the field order is the vertex layout: a stride of 24 bytes, position
// at offset 0 and colour at offset 8. The pipelines below spell out the same offsets and must
// change with it.
struct Vertex {
  float x, y;
  float r, g, b, a;
};

constexpr uint32_t kW = 64, kH = 64;

// Vulkan's standard sample positions for 4 samples.
constexpr std::array<std::array<float, 2>, 4> kSamples4{{{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}}};

// Twice the signed area of the triangle a, b, p: the sign tells on which side of line ab p lies,
// and zero means on the line. With a = (0, 0) and b = (4, 0), p = (1, 2) gives 4 * 2 - 0 * 1 = 8
// and p = (1, -2) gives -8.
float edge(float ax, float ay, float bx, float by, float px, float py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

/// Samples of pixel (x, y) that the triangle (given in clip space, y up) covers.
int covered_samples(const std::array<Vertex, 3>& tri, uint32_t x, uint32_t y) {
  // Corners in framebuffer pixels: clip x from -1 to 1 becomes 0 to 64, while clip y 1 becomes row
  // 0 and -1 becomes row 64. A corner at clip (0.5, 0.5) lands on (48, 16).
  float fx[3], fy[3];
  for (int i = 0; i < 3; ++i) {
    fx[i] = (tri[i].x * 0.5f + 0.5f) * kW;
    fy[i] = (0.5f - tri[i].y * 0.5f) * kH;  // framebuffer rows run downwards
  }
  int n = 0;
  for (const auto& s : kSamples4) {
    const float px = x + s[0], py = y + s[1];
    const float e0 = edge(fx[0], fy[0], fx[1], fy[1], px, py);
    const float e1 = edge(fx[1], fy[1], fx[2], fy[2], px, py);
    const float e2 = edge(fx[2], fy[2], fx[0], fy[0], px, py);
    // The rasterizer settles a sample exactly on an edge by a tie rule that this count does not
    // model, so such a triangle fails the test instead of giving a doubtful number.
    EXPECT_TRUE(e0 != 0 && e1 != 0 && e2 != 0) << "a sample lies on an edge; the fixture is ambiguous";
    // Both signs are accepted because the winding is not fixed: a sample is inside when it lies on
    // the same side of all three edges, whichever side that is.
    if ((e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0)) ++n;
  }
  return n;
}

class RenderTest : public GpuTest {};

// Red is drawn over blue in a 4x target and the second pass averages the samples, so each final
// pixel tells how many samples the triangle hit. The CPU count from covered_samples must lead to
// the same bytes at every pixel.
TEST_F(RenderTest, MultisampledTriangleResolvedByFullScreenPassMatchesSampleCoverage) {
  ASSERT_TRUE(device.limits().supports_sample_count(4));
  // Off-centre towards the top left, so a flipped axis shows. Vertices lie on
  // the 1/16-pixel grid, which every rasterizer represents exactly.
  auto clip = [](float px, float py) { return std::array<float, 2>{px / kW * 2 - 1, 1 - py / kH * 2}; };
  // The coordinates are odd sixteenths, such as 5.0625 = 81/16, while the samples sit on even
  // sixteenths, so no corner can coincide with a sample. In clip space the first corner is about
  // (-0.842, 0.896).
  const auto a = clip(5.0625f, 3.3125f), b = clip(44.4375f, 9.5625f), c = clip(12.1875f, 40.6875f);
  const std::array<Vertex, 3> tri{{{a[0], a[1], 1, 0, 0, 1}, {b[0], b[1], 1, 0, 0, 1}, {c[0], c[1], 1, 0, 0, 1}}};
  std::vector<Vertex> vertices(tri.begin(), tri.end());
  auto vb = device.create_buffer_init("TriangleVertices", BufferUsage::VERTEX, bytes(vertices));
  ASSERT_TRUE(vb.ok());

  auto msaa = device.create_texture({"MsaaTarget", {kW, kH, 1}, 1, 4, TextureDimension::d2, TextureFormat::rgba8unorm,
                                     TextureUsage::RENDER_ATTACHMENT | TextureUsage::TEXTURE_BINDING, {}});
  ASSERT_TRUE(msaa.ok());
  auto msaa_view = msaa->create_view();
  ASSERT_TRUE(msaa_view.ok());
  auto target = OffscreenTarget::create(device, kW, kH);
  ASSERT_TRUE(target.ok());

  auto empty_layout = device.create_pipeline_layout({"EmptyLayout", {}});
  ASSERT_TRUE(empty_layout.ok());
  RenderPipelineDescriptor tri_desc;
  tri_desc.label = "TrianglePipeline";
  tri_desc.layout = *empty_layout;
  tri_desc.vertex = {shader("test_vertex_color.vert"), "main",
                     {{sizeof(Vertex), VertexStepMode::vertex,
                       {{VertexFormat::float32x2, 0, 0}, {VertexFormat::float32x4, 8, 1}}}}};
  tri_desc.multisample.count = 4;
  tri_desc.fragment = FragmentState{shader("test_vertex_color.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
  auto tri_pipeline = device.create_render_pipeline(tri_desc);
  ASSERT_TRUE(tri_pipeline.ok()) << tri_pipeline.error().message;

  auto layout = device.create_bind_group_layout(
      {"ResolveLayout",
       {BindGroupLayoutEntry::make_texture(0, ShaderStage::FRAGMENT, TextureSampleType::float_unfilterable,
                                           TextureViewDimension::d2, true),
        BindGroupLayoutEntry::make_buffer(1, ShaderStage::FRAGMENT, BufferBindingType::uniform, false, 4)}});
  ASSERT_TRUE(layout.ok());
  std::vector<uint32_t> shape{4, 0, 0, 0};
  auto shape_buffer = device.create_buffer_init("ResolveShape", BufferUsage::UNIFORM, bytes(shape));
  ASSERT_TRUE(shape_buffer.ok());
  auto group = device.create_bind_group({"ResolveGroup", *layout, {{0, *msaa_view}, {1, BufferBinding{*shape_buffer}}}});
  ASSERT_TRUE(group.ok()) << group.error().message;
  auto resolve_layout = device.create_pipeline_layout({"ResolvePipelineLayout", {*layout}});
  ASSERT_TRUE(resolve_layout.ok());
  RenderPipelineDescriptor resolve_desc;
  resolve_desc.label = "ResolvePipeline";
  resolve_desc.layout = *resolve_layout;
  resolve_desc.vertex = {shader("test_fullscreen.vert"), "main", {}};
  resolve_desc.fragment = FragmentState{shader("test_resolve.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
  // Compiled in the background: the pass waits until it is ready.
  auto resolve_pipeline = device.create_render_pipeline_async(resolve_desc);
  ASSERT_TRUE(resolve_pipeline.ok());
  resolve_pipeline->wait();
  ASSERT_TRUE(resolve_pipeline->is_ready());

  const Color clear{0.0, 0.0, 1.0, 1.0};
  CommandEncoder enc = device.create_command_encoder("RenderTest");
  {
    // The inner scopes destroy each pass encoder before the next pass opens on the same command
    // encoder and before finish() is called. This pass must be recorded first, as the next one
    // reads the samples it stores.
    RenderPassEncoder pass = enc.begin_render_pass({"TrianglePass", {RenderPassColorAttachment{*msaa_view, {}, LoadOp::clear, clear}}, {}});
    pass.set_pipeline(*tri_pipeline);
    pass.set_vertex_buffer(0, *vb);
    pass.draw(3);
  }
  {
    RenderPassEncoder pass =
        enc.begin_render_pass({"ResolvePass", {RenderPassColorAttachment{target->view(), {}, LoadOp::clear, {}}}, {}});
    pass.set_pipeline(*resolve_pipeline);
    pass.set_bind_group(0, *group);
    pass.draw(3);
  }
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok()) << cb.error().message;
  ASSERT_TRUE(queue.submit({*cb}).ok());
  auto pixels = target->read(device);
  ASSERT_TRUE(pixels.ok()) << pixels.error().message;
  // Rows come back without padding, 64 * 64 * 4 = 16384 bytes, and the pixel offset (y * kW + x) *
  // 4 below relies on it.
  ASSERT_EQ(pixels->size(), size_t(kW) * kH * 4);

  int partial = 0, full = 0, mismatches = 0;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      const int n = covered_samples(tri, x, y);
      if (n == 4) ++full;
      if (n > 0 && n < 4) ++partial;
      // Covered samples are pure red and the rest keep the blue clear, so n divides 255 between
      // the two channels. One sample gives red 63.75, rounded to 64, and blue 191.25, rounded to
      // 191; two give 127.5 for both, rounded to 128.
      const uint8_t red = static_cast<uint8_t>(std::lround(255.0 * n / 4.0));
      const uint8_t blue = static_cast<uint8_t>(std::lround(255.0 * (4 - n) / 4.0));
      const std::byte* p = pixels->data() + (size_t(y) * kW + x) * 4;
      const uint8_t got[4] = {uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2]), uint8_t(p[3])};
      if (got[0] != red || got[1] != 0 || got[2] != blue || got[3] != 255) {
        if (++mismatches <= 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " covers " << n << " samples: got " << int(got[0]) << ","
                        << int(got[1]) << "," << int(got[2]) << "," << int(got[3]);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Guards against an empty comparison: were the triangle to miss the target, a plain blue image
  // would match everywhere. Its area is about 714 pixels, so the bound leaves ample room.
  EXPECT_GT(full, 100);
  EXPECT_GT(partial, 20);  // edges are antialiased
}

// The first pass leaves 0.6 in the left half of the depth buffer and 0 in the rest. The second
// turns depth into red and counts its fragments in a storage buffer, so one draw checks the depth
// binding, the dynamic offset and fragment-stage writes.
TEST_F(RenderTest, DepthOnlyPassIsReadThroughMultisampledDepthBindingAndStorageCounter) {
  auto depth = device.create_texture({"ViewDepth", {kW, kH, 1}, 1, 4, TextureDimension::d2, TextureFormat::depth32float,
                                      TextureUsage::RENDER_ATTACHMENT | TextureUsage::TEXTURE_BINDING, {}});
  ASSERT_TRUE(depth.ok()) << depth.error().message;
  auto depth_view = depth->create_view();
  ASSERT_TRUE(depth_view.ok());
  auto empty_layout = device.create_pipeline_layout({"EmptyLayout", {}});
  ASSERT_TRUE(empty_layout.ok());

  // No colour target at all: the pass writes depth only.
  RenderPipelineDescriptor depth_desc;
  depth_desc.label = "DepthOnlyPipeline";
  depth_desc.layout = *empty_layout;
  // No vertex buffers are described, so the shader makes the positions of the six vertices by
  // itself.
  depth_desc.vertex = {shader("test_depth_only.vert"), "main", {}};
  DepthStencilState ds;
  ds.depth_write_enabled = true;
  // Larger depth wins, which fits the clear to 0: the quad passes since 0.6 >= 0. With a less-than
  // test nothing would be written and each pixel would read back as 0.
  ds.depth_compare = CompareFunction::greater_equal;
  depth_desc.depth_stencil = ds;
  depth_desc.multisample.count = 4;
  auto depth_pipeline = device.create_render_pipeline(depth_desc);
  ASSERT_TRUE(depth_pipeline.ok()) << depth_pipeline.error().message;

  auto layout = device.create_bind_group_layout(
      {"DepthReadLayout",
       {BindGroupLayoutEntry::make_texture(0, ShaderStage::FRAGMENT, TextureSampleType::depth, TextureViewDimension::d2, true),
        BindGroupLayoutEntry::make_buffer(1, ShaderStage::FRAGMENT, BufferBindingType::storage, true, 4)}});
  ASSERT_TRUE(layout.ok()) << layout.error().message;
  // A dynamic offset has to be a multiple of this limit, so each 4-byte counter starts its own
  // aligned slot. With a limit of 32, the counters would be bytes 0 to 3 and 32 to 35.
  const uint32_t align = device.limits().min_storage_buffer_offset_alignment;
  // No starting values are written: the counts below are exact only because a new buffer reads as
  // zeros.
  auto counters = device.create_buffer({"Counters", align * 2, BufferUsage::STORAGE | BufferUsage::COPY_SRC});
  ASSERT_TRUE(counters.ok());
  // Binds 4 bytes at offset 0, to which the offset given with set_bind_group is added. With the
  // whole buffer bound, any offset above zero would run past its end.
  auto group = device.create_bind_group({"DepthReadGroup", *layout, {{0, *depth_view}, {1, BufferBinding{*counters, 0, 4}}}});
  ASSERT_TRUE(group.ok()) << group.error().message;
  auto read_layout = device.create_pipeline_layout({"DepthReadPipelineLayout", {*layout}});
  ASSERT_TRUE(read_layout.ok());
  RenderPipelineDescriptor read_desc;
  read_desc.label = "DepthReadPipeline";
  read_desc.layout = *read_layout;
  read_desc.vertex = {shader("test_fullscreen.vert"), "main", {}};
  read_desc.fragment = FragmentState{shader("test_depth_to_color.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
  auto read_pipeline = device.create_render_pipeline(read_desc);
  ASSERT_TRUE(read_pipeline.ok()) << read_pipeline.error().message;
  auto target = OffscreenTarget::create(device, kW, kH);
  ASSERT_TRUE(target.ok());

  CommandEncoder enc = device.create_command_encoder("DepthTest");
  {
    RenderPassDescriptor d{"DepthOnlyPass", {}, RenderPassDepthStencilAttachment{*depth_view, LoadOp::clear, 0.0f}};
    RenderPassEncoder pass = enc.begin_render_pass(d);
    pass.set_pipeline(*depth_pipeline);
    pass.draw(6);
  }
  {
    RenderPassEncoder pass =
        enc.begin_render_pass({"DepthReadPass", {RenderPassColorAttachment{target->view(), {}, LoadOp::clear, {}}}, {}});
    pass.set_pipeline(*read_pipeline);
    const uint32_t offset = align;  // the second counter
    pass.set_bind_group(0, *group, std::span(&offset, 1));
    pass.draw(3);
  }
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok()) << cb.error().message;
  ASSERT_TRUE(queue.submit({*cb}).ok());
  auto pixels = target->read(device);
  ASSERT_TRUE(pixels.ok());
  // A coarse grid of 10 rows by 13 columns. The columns nearest the middle are 30 and 35, so no
  // checked pixel touches the quad's edge at 32. The expected red is 0.6 * 255 = 153.
  for (uint32_t y = 0; y < kH; y += 7) {
    for (uint32_t x = 0; x < kW; x += 5) {
      const uint8_t r = uint8_t((*pixels)[(size_t(y) * kW + x) * 4]);
      EXPECT_EQ(r, x < kW / 2 ? 153 : 0) << x << "," << y;  // 0.6 where the quad was, else the cleared 0
    }
  }
  // The first counter has to stay 0, which shows that the offset was applied; the second has to
  // reach 64 * 64 = 4096.
  auto counts = read_buffer(device, *counters);
  ASSERT_TRUE(counts.ok());
  uint32_t first = 0, second = 0;
  std::memcpy(&first, counts->data(), 4);
  std::memcpy(&second, counts->data() + align, 4);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, kW * kH);  // one fragment per pixel
}

TEST_F(RenderTest, WriteMaskSampleMaskAndPolygonModeChangeWhatIsDrawn) {
  // A red quad over the whole target, drawn into a 4x target resolved by the
  // pass itself, under pipeline states that each change the outcome.
  std::vector<Vertex> quad{{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1},
                           {-1, -1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}};
  // A smaller triangle for the line mode, so that its edges lie inside the target.
  std::vector<Vertex> tri{{-0.5f, -0.5f, 1, 0, 0, 1}, {0.5f, -0.5f, 1, 0, 0, 1}, {0.0f, 0.5f, 1, 0, 0, 1}};
  auto quad_vb = device.create_buffer_init("Quad", BufferUsage::VERTEX, bytes(quad));
  auto tri_vb = device.create_buffer_init("Tri", BufferUsage::VERTEX, bytes(tri));
  ASSERT_TRUE(quad_vb.ok() && tri_vb.ok());
  auto layout = device.create_pipeline_layout({"Empty", {}});
  ASSERT_TRUE(layout.ok());
  struct Case {
    const char* name;
    uint32_t write_mask;
    uint32_t sample_mask;
    PolygonMode mode;
    int centre_red;    // expected red at the centre
    int corner_red;    // expected red at (1, 1)
  };
  // The target is cleared to black, so red comes from the draw alone. With mask 0x1 one sample of
  // four turns red and the average is 255 / 4 = 63.75, near 64; an empty write mask keeps the
  // clear value. In line mode the centre lies inside the outline, 8 pixels from the slanted edges
  // along its row, and stays black.
  const std::vector<Case> cases{
      {"all channels", ColorWrites::ALL, ~0u, PolygonMode::fill, 255, 255},
      {"empty write mask", 0, ~0u, PolygonMode::fill, 0, 0},
      {"one sample of four", ColorWrites::ALL, 0x1, PolygonMode::fill, 64, 64},
      {"lines", ColorWrites::ALL, ~0u, PolygonMode::line, 0, 0},
  };
  for (const Case& c : cases) {
    RenderPipelineDescriptor d;
    d.label = c.name;
    d.layout = *layout;
    d.vertex = {shader("test_vertex_color.vert"), "main",
                {{sizeof(Vertex), VertexStepMode::vertex, {{VertexFormat::float32x2, 0, 0}, {VertexFormat::float32x4, 8, 1}}}}};
    d.primitive.polygon_mode = c.mode;
    d.multisample.count = 4;
    d.multisample.mask = c.sample_mask;
    d.fragment = FragmentState{shader("test_vertex_color.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm, std::nullopt, c.write_mask}}};
    auto p = device.create_render_pipeline(d);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message;
    auto msaa = device.create_texture({"Msaa", {kW, kH, 1}, 1, 4, TextureDimension::d2, TextureFormat::rgba8unorm,
                                       TextureUsage::RENDER_ATTACHMENT, {}});
    ASSERT_TRUE(msaa.ok());
    auto msaa_view = msaa->create_view();
    auto target = OffscreenTarget::create(device, kW, kH);
    ASSERT_TRUE(target.ok());
    CommandEncoder enc = device.create_command_encoder(c.name);
    {
      RenderPassEncoder pass = enc.begin_render_pass(
          {"Pass", {RenderPassColorAttachment{*msaa_view, target->view(), LoadOp::clear, {0, 0, 0, 1}}}, {}});
      pass.set_pipeline(*p);
      pass.set_vertex_buffer(0, c.mode == PolygonMode::line ? *tri_vb : *quad_vb);
      pass.draw(c.mode == PolygonMode::line ? 3 : 6);
    }
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok()) << cb.error().message;
    ASSERT_TRUE(queue.submit({*cb}).ok());
    auto px = target->read(device);
    ASSERT_TRUE(px.ok());
    auto red = [&](uint32_t x, uint32_t y) { return int(uint8_t((*px)[(size_t(y) * kW + x) * 4])); };
    EXPECT_NEAR(red(kW / 2, kH / 2), c.centre_red, 1) << c.name;
    EXPECT_NEAR(red(1, 1), c.corner_red, 1) << c.name;
    // Both expected values are 0 in line mode, so a pipeline that drew nothing would pass without
    // this count. Columns 20 to 43 leave out the slanted edges, which near row 48 lie around
    // columns 16 and 48, and the four rows allow for the line falling on either side of the
    // boundary at 48.
    if (c.mode == PolygonMode::line) {
      // The bottom edge runs along row 48 of 64 (clip y -0.5): some pixels there are red.
      int lit = 0;
      for (uint32_t y = 46; y < 50; ++y)
        for (uint32_t x = 20; x < 44; ++x) lit += red(x, y) > 0;
      EXPECT_GT(lit, 10) << c.name;
    }
  }
}

TEST_F(RenderTest, TrackedPassSkipsRepeatedSettings) {
  auto target = OffscreenTarget::create(device, 8, 8);
  ASSERT_TRUE(target.ok());
  auto bgl = device.create_bind_group_layout(
      {"Dyn", {BindGroupLayoutEntry::make_buffer(0, ShaderStage::FRAGMENT, BufferBindingType::uniform, true, 16)}});
  ASSERT_TRUE(bgl.ok());
  const uint32_t align = device.limits().min_uniform_buffer_offset_alignment;
  auto ub = device.create_buffer({"Uniforms", align * 2, BufferUsage::UNIFORM});
  ASSERT_TRUE(ub.ok());
  auto group = device.create_bind_group({"DynGroup", *bgl, {{0, BufferBinding{*ub, 0, 16}}}});
  ASSERT_TRUE(group.ok());
  auto layout = device.create_pipeline_layout({"DynLayout", {*bgl}});
  ASSERT_TRUE(layout.ok());
  RenderPipelineDescriptor d;
  d.label = "Tracked";
  d.layout = *layout;
  d.vertex = {shader("test_fullscreen.vert"), "main", {}};
  d.fragment = FragmentState{shader("test_solid.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
  auto p = device.create_render_pipeline(d);
  ASSERT_TRUE(p.ok());
  CommandEncoder enc = device.create_command_encoder("Tracked");
  {
    TrackedRenderPass pass(enc.begin_render_pass({"Pass", {RenderPassColorAttachment{target->view()}}, {}}));
    const uint32_t zero = 0, second = align;
    // Only the first round records the pipeline and the group; the later two repeat the same
    // values and add just a draw. With the final draw at another offset that makes 1 pipeline, 2
    // bind groups and 4 draws.
    for (int i = 0; i < 3; ++i) {
      pass.set_pipeline(*p);
      pass.set_bind_group(0, *group, std::span(&zero, 1));
      pass.draw(3);
    }
    // The group is the same object, so the offsets have to take part in the comparison, or this
    // draw would keep the first slot.
    pass.set_bind_group(0, *group, std::span(&second, 1));  // other offsets: set again
    pass.draw(3);
  }
  const auto& cmds = detail::Access::state(enc)->commands;
  auto count = [&](detail::Cmd::Kind k) { return std::count_if(cmds.begin(), cmds.end(), [&](const detail::Cmd& c) { return c.kind == k; }); };
  EXPECT_EQ(count(detail::Cmd::Kind::set_pipeline), 1);
  EXPECT_EQ(count(detail::Cmd::Kind::set_bind_group), 2);
  EXPECT_EQ(count(detail::Cmd::Kind::draw), 4);
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok()) << cb.error().message;
  ASSERT_TRUE(queue.submit({*cb}).ok());
  auto px = target->read(device);
  ASSERT_TRUE(px.ok());
  // Skipped settings must stay in force: the first pixel still shows the colour of the solid
  // shader.
  EXPECT_EQ(uint8_t((*px)[0]), 255);
  EXPECT_EQ(uint8_t((*px)[1]), 128);
}

}  // namespace
}  // namespace kd::gpu::testing
