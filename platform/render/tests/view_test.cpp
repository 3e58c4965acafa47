// Camera sizing and the view uniform buffer's slots, on a real device.
#include <gtest/gtest.h>

#include "kd/app/core_plugins.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_uniforms.hpp"

namespace kd::render::testing {
namespace {

using namespace kd::gpu;

// One uniform buffer goes through several rounds: written with nothing pushed, with three values,
// then with one after a clear. Single slots are then rewritten in place, and the contents are
// copied to a second buffer to be checked on the CPU.
TEST(ViewUniformsTest, SlotsFollowTheAlignmentAndTheBufferOnlyGrows) {
  struct Case {
    uint32_t alignment, stride;
  };
  // The stride is the value's size rounded up to a multiple of the alignment. An alignment of 32
  // still gives 64 because one value needs more than 32 bytes, while 256 pads each slot to 256.
  for (const Case c : {Case{256, 256}, Case{64, 64}, Case{32, 64}}) {
    EXPECT_EQ(DynamicUniformBuffer<ViewUniform>::stride_for(c.alignment), c.stride) << c.alignment;
  }
  app::App app;
  app.add_plugins(app::DefaultPlugins{});
  app.add_plugin(RenderPlugin(RenderSettings{}, [] {}));
  const Device& device = app.world().resource<RenderDevice>().device;
  const Queue queue = device.queue();
  const uint32_t align = device.limits().min_uniform_buffer_offset_alignment;
  DynamicUniformBuffer<ViewUniform> u(align, "TestViews", BufferUsage::COPY_SRC);  // read back below
  const uint32_t stride = u.stride();
  ASSERT_TRUE(u.write_buffer(device, queue).ok());
  EXPECT_FALSE(u.buffer()) << "no values, no buffer";
  Mat4 m;
  std::vector<uint32_t> offsets;
  for (int i = 0; i < 3; ++i) {
    // Row 0, column 3 is the x translation, so each of the three pushed values differs in one
    // float.
    m.at(0, 3) = float(i);
    offsets.push_back(u.push(ViewUniform::from(m)));
  }
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, stride, 2 * stride}));
  ASSERT_TRUE(u.write_buffer(device, queue).ok());
  ASSERT_TRUE(u.buffer());
  EXPECT_EQ(u.buffer().size(), 3u * stride);
  // Keeps a handle to the three-slot buffer, so that its id can be compared after the smaller
  // frame and its contents copied at the end.
  const Buffer three = u.buffer();
  // One view the next frame: the larger buffer stays.
  u.clear();
  u.push(ViewUniform::from(Mat4::identity()));
  ASSERT_TRUE(u.write_buffer(device, queue).ok());
  EXPECT_EQ(u.buffer().id(), three.id());
  // A slot rewritten on its own; a slot that does not exist is refused.
  m.at(0, 3) = 7.0f;
  // Only one value was pushed since the clear, yet the second slot is accepted: the limit is the
  // buffer's size of three slots, not the number of values in use.
  ASSERT_TRUE(u.write_slot(queue, stride, ViewUniform::from(m)).ok());
  // Slots start at 0, stride and 2 * stride, so 3 * stride is the first offset past the end.
  EXPECT_FALSE(u.write_slot(queue, 3 * stride, ViewUniform::from(m)).ok());
  // Offset 4 lies inside the buffer but is not a multiple of the stride.
  EXPECT_FALSE(u.write_slot(queue, 4, ViewUniform::from(m)).ok());
  // Read the copy: slot 0 holds the identity, slot 1 the rewritten matrix.
  auto copy = device.create_buffer({"TestViewsCopy", three.size(), BufferUsage::COPY_SRC | BufferUsage::COPY_DST});
  ASSERT_TRUE(copy.ok());
  CommandEncoder enc = device.create_command_encoder("Copy");
  enc.copy_buffer_to_buffer(three, 0, *copy, 0, three.size());
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok());
  ASSERT_TRUE(queue.submit({*cb}).ok());
  auto bytes = read_buffer(device, *copy);
  ASSERT_TRUE(bytes.ok());
  // The offset is in bytes and the index counts floats. The matrix is stored column by column, so
  // row 0, column 3 is float 3 * 4 + 0 = 12.
  auto at = [&](uint32_t offset, int index) {
    float f;
    std::memcpy(&f, bytes->data() + offset + index * 4, 4);
    return f;
  };
  EXPECT_EQ(at(0, 0), 1.0f);
  EXPECT_EQ(at(0, 12), 0.0f);
  EXPECT_EQ(at(stride, 12), 7.0f);
}

// A single update sizes the projection in the main world, extracts the camera and runs the render
// schedule, where a small system copies out what it finds for the checks below.
TEST(CameraTest, ProjectionAreaFollowsTheTargetAndViewsCarryItsMatrix) {
  app::App app;
  app.add_plugins(app::DefaultPlugins{});
  app.add_plugin(RenderPlugin(RenderSettings{}, [] {}));
  const Device& device = app.world().resource<RenderDevice>().device;
  auto texture = device.create_texture({"TestTarget", {1280, 720, 1}, 1, 1, TextureDimension::d2,
                                        TextureFormat::rgba8unorm, TextureUsage::RENDER_ATTACHMENT, {}});
  ASSERT_TRUE(texture.ok());
  auto view = texture->create_view();
  ASSERT_TRUE(view.ok());
  Camera cam;
  cam.target = RenderTarget::texture(*view);
  OrthographicProjection proj;
  proj.scale = 2.0f;
  const app::Entity e = app.world().spawn(cam, proj, Transform::from_xyz(100, -50, 1));
  // Same target and projection as the first camera, so only its inactive flag can keep it out of
  // the views.
  Camera inactive = cam;
  inactive.is_active = false;
  app.world().spawn(inactive, proj, Transform{});
  std::vector<std::pair<ExtractedCamera, ExtractedView>> seen;
  app.render_app().add_systems(app::RenderSchedule, app::system("look", [&](app::SystemContext& ctx) {
                                 for (auto [v, c, ev] : std::as_const(ctx.world()).query<ExtractedCamera, ExtractedView>())
                                   seen.emplace_back(c, ev);
                               }).in_set(app::RenderSet::Render));
  app.update();

  // The spawned entity holds its own copy of the projection, so the computed area is read from the
  // world, not from the local variable.
  const auto& area = app.world().get<OrthographicProjection>(e)->area;
  // The area is the target's size times the scale, centred on the origin: 1280 * 2 = 2560 wide
  // gives -1280 to 1280, and 720 * 2 = 1440 high gives -720 to 720.
  EXPECT_EQ(area, (Rect{{-1280, -720}, {1280, 720}}));
  ASSERT_EQ(seen.size(), 1u) << "only the active camera has a view";
  const auto& [c, v] = seen[0];
  EXPECT_EQ(c.main_entity, e);
  EXPECT_EQ(c.physical_target_size, (UVec2{1280, 720}));
  EXPECT_EQ(v.viewport, (ExtractedView::Rect4{0, 0, 1280, 720}));
  EXPECT_EQ(v.sample_count, 4u);
  // The camera's position lands in the middle of clip space; the area's corner at its edge.
  const Vec3 centre = v.clip_from_world().transform_point({100, -50, 0.5f});
  EXPECT_NEAR(centre.x, 0.0f, 1e-5f);
  EXPECT_NEAR(centre.y, 0.0f, 1e-5f);
  EXPECT_NEAR(centre.z, 0.5f, 1e-5f);  // half way between the far (0) and near (1) planes
  const Vec3 corner = v.clip_from_world().transform_point({100 + 1280, -50 + 720, 0});
  EXPECT_NEAR(corner.x, 1.0f, 1e-5f);
  EXPECT_NEAR(corner.y, 1.0f, 1e-5f);
  // A rotated camera: world +x appears along clip +y after a quarter turn clockwise of the view.
  const Mat4 turned = v.projection * Transform{{0, 0, 1}, Quat::from_rotation_z(-1.5707964f), {1, 1, 1}}.compute_matrix().inverse();
  const Vec3 px = turned.transform_point({720, 0, 0.5f});
  EXPECT_NEAR(px.x, 0.0f, 1e-4f);
  EXPECT_NEAR(px.y, 1.0f, 1e-4f);
}

}  // namespace
}  // namespace kd::render::testing
