// Invalid use returns an error that names the object and is logged; the
// device keeps working afterwards. Also the adapter choice and present modes.
#include <functional>

#include "gpu_fixture.hpp"
#include "internal.hpp"
#include "kd/log.hpp"

namespace kd::gpu::testing {
namespace {

// Makes deliberately wrong calls on a real device and checks three things about them: the returned
// error, the text that reached the log, and that the same device can still render. The fixture
// routes the log into a string for the length of a test, so a case can look for an object's label
// there as well as in the error. Mistakes made while recording come back from the encoder's
// finish(), not from the recording call. The adapter and present mode tests at the end are plain
// tables that need no fixture.
class ValidationTest : public GpuTest {
 protected:
  // The base fixture goes first, so what it logs while it sets up stays out of the captured text.
  void SetUp() override {
    GpuTest::SetUp();
    kd::log::capture_into(&captured);
  }
  // The log was given a pointer to a member of this fixture. It has to be taken back before the
  // fixture is destroyed, or later log lines would be written into a dead string.
  void TearDown() override { kd::log::capture_into(nullptr); }

  // Renders a clear and reads it back: the device still works.
  void expect_device_works() {
    // A failed ASSERT leaves only this helper, not the test that called it, so the loop over the
    // cases goes on to its next entry.
    auto target = OffscreenTarget::create(device, 4, 4);
    ASSERT_TRUE(target.ok());
    CommandEncoder enc = device.create_command_encoder("AfterError");
    enc.begin_render_pass({"Clear", {RenderPassColorAttachment{target->view(), {}, LoadOp::clear, {1, 0, 0, 1}}}, {}}).end();
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok());
    ASSERT_TRUE(queue.submit({*cb}).ok());
    auto px = target->read(device);
    ASSERT_TRUE(px.ok());
    // The clear colour is red, so 1.0 becomes 255 in the first byte of the first pixel and 0.0
    // stays 0 in the second. A target that was left all zero would fail the first check.
    EXPECT_EQ(uint8_t((*px)[0]), 255);
    EXPECT_EQ(uint8_t((*px)[1]), 0);
  }

  // Grows with each logged line until a test clears it, so it must be cleared right before the
  // call whose log is to be examined.
  std::string captured;
};

// One misuse in the table. The label is that of the object at fault, which is not always the
// object being created: the bind group cases expect the name of the buffer.
struct InvalidCase {
  const char* name;
  const char* label;  // must appear in the error and the log
  // Returns the error of the call that is meant to fail, or nullopt when that call went through,
  // which the loop treats as a failure. The fixture is passed in because the lambdas capture
  // nothing and some of them need its shader().
  std::function<std::optional<GpuError>(ValidationTest&, Device&, Queue&)> run;
};

// The error is returned by value, so it outlives a temporary result passed in. The object made by
// a call that succeeded is dropped.
template <class T>
std::optional<GpuError> error_of(const GpuResult<T>& r) {
  return r.ok() ? std::nullopt : std::optional(r.error());
}

// Recording calls give nothing back to check, so a mistake made in a copy or a pass is kept by the
// encoder and comes out here. Passes must have ended before this is called.
std::optional<GpuError> encoder_error(CommandEncoder& enc) {
  auto cb = enc.finish();
  return error_of(cb);
}

// All cases share one device and queue, so a later case also shows that the earlier errors left
// nothing behind that spoils valid work.
TEST_F(ValidationTest, InvalidUseGivesAnErrorNamingTheObjectAndTheProgramGoesOn) {
  const std::vector<InvalidCase> cases{
      {"map-read buffer with other usages", "BadMapBuffer",
       [](ValidationTest&, Device& d, Queue&) {
         // MAP_READ may be joined with COPY_DST, as the read-back buffer of a later case does, but
         // not with VERTEX.
         return error_of(d.create_buffer({"BadMapBuffer", 64, BufferUsage::MAP_READ | BufferUsage::VERTEX}));
       }},
      {"texture of zero size", "EmptyTexture",
       [](ValidationTest&, Device& d, Queue&) {
         return error_of(d.create_texture({"EmptyTexture", {0, 4, 1}, 1, 1, TextureDimension::d2,
                                           TextureFormat::rgba8unorm, TextureUsage::COPY_DST, {}}));
       }},
      {"too many mip levels", "DeepTexture",
       [](ValidationTest&, Device& d, Queue&) {
         // An 8 by 8 texture has four levels, 8, 4, 2 and 1 texels wide, so five is the smallest
         // count that is too many.
         return error_of(d.create_texture({"DeepTexture", {8, 8, 1}, 5, 1, TextureDimension::d2,
                                           TextureFormat::rgba8unorm, TextureUsage::COPY_DST, {}}));
       }},
      {"unaligned buffer write", "Unaligned",
       [](ValidationTest&, Device& d, Queue& q) -> std::optional<GpuError> {
         auto b = d.create_buffer({"Unaligned", 64, BufferUsage::COPY_DST});
         std::vector<uint8_t> data(6);
         // Offset 2 and size 6 are both no multiple of 4. The write would end at byte 8 of 64, so
         // its range is fine and the alignment alone is wrong.
         auto s = q.write_buffer(*b, 2, std::as_bytes(std::span(data)));
         return s.ok() ? std::nullopt : std::optional(s.error());
       }},
      {"buffer write past the end", "Small",
       [](ValidationTest&, Device& d, Queue& q) -> std::optional<GpuError> {
         auto b = d.create_buffer({"Small", 16, BufferUsage::COPY_DST});
         std::vector<uint32_t> data(8);
         // Eight words are 32 bytes for a buffer of 16. Offset and size are both aligned, so only
         // the range can be refused.
         auto s = q.write_buffer(*b, 0, std::as_bytes(std::span(data)));
         return s.ok() ? std::nullopt : std::optional(s.error());
       }},
      {"texture write with too few bytes", "ShortTexture",
       [](ValidationTest&, Device& d, Queue& q) -> std::optional<GpuError> {
         auto t = d.create_texture({"ShortTexture", {8, 8, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                    TextureUsage::COPY_DST, {}});
         // With the default layout, 8 rows of 8 texels at 4 bytes each need 256 bytes. The data
         // has 255, so a check that is off by one would let it through.
         std::vector<std::byte> data(8 * 8 * 4 - 1);
         auto s = q.write_texture({*t}, data, {}, {8, 8, 1});
         return s.ok() ? std::nullopt : std::optional(s.error());
       }},
      {"bind group buffer below the minimum binding size", "SideBufferShape",
       [](ValidationTest&, Device& d, Queue&) -> std::optional<GpuError> {
         // The last argument is the minimum size: 16 bytes for binding 0 and 8 for binding 1. Both
         // buffers below hold 8 bytes, so the second one just fits and the error has to name the
         // first.
         auto layout = d.create_bind_group_layout(
             {"SideBufferLayout",
              {BindGroupLayoutEntry::make_buffer(0, ShaderStage::FRAGMENT, BufferBindingType::uniform, false, 16),
               BindGroupLayoutEntry::make_buffer(1, ShaderStage::FRAGMENT, BufferBindingType::storage, false, 8)}});
         auto shape = d.create_buffer({"SideBufferShape", 8, BufferUsage::UNIFORM});
         auto samples = d.create_buffer({"SideBufferSamples", 8, BufferUsage::STORAGE});
         return error_of(d.create_bind_group(
             {"SideBufferGroup", *layout, {{0, BufferBinding{*shape}}, {1, BufferBinding{*samples}}}}));
       }},
      {"bind group with a buffer lacking its usage", "NotUniform",
       [](ValidationTest&, Device& d, Queue&) -> std::optional<GpuError> {
         auto layout = d.create_bind_group_layout(
             {"UniformLayout", {BindGroupLayoutEntry::make_buffer(0, ShaderStage::VERTEX, BufferBindingType::uniform)}});
         // At 64 bytes the buffer is large enough; what it lacks is UNIFORM, which the layout's
         // binding type calls for.
         auto b = d.create_buffer({"NotUniform", 64, BufferUsage::VERTEX});
         return error_of(d.create_bind_group({"Group", *layout, {{0, BufferBinding{*b}}}}));
       }},
      {"shader module that is not SPIR-V", "NotSpirv",
       [](ValidationTest&, Device& d, Queue&) -> std::optional<GpuError> {
         // SPIR-V starts with a fixed magic number, which 1 is not. Six words are more than its
         // five-word header, so the length of the data is not what gives it away.
         std::vector<uint32_t> words{1, 2, 3, 4, 5, 6};
         return error_of(d.create_shader_module({"NotSpirv", words}));
       }},
      {"copy from a texture without COPY_SRC", "NoCopySource",
       [](ValidationTest&, Device& d, Queue&) -> std::optional<GpuError> {
         auto t = d.create_texture({"NoCopySource", {4, 4, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                    TextureUsage::TEXTURE_BINDING, {}});
         auto b = d.create_buffer({"ReadBack", 64, BufferUsage::COPY_DST | BufferUsage::MAP_READ});
         CommandEncoder enc = d.create_command_encoder("CopyEncoder");
         // The destination has COPY_DST and its 64 bytes hold the 4 by 4 texels exactly, which
         // leaves the source's usage as the only mistake.
         enc.copy_texture_to_buffer({*t}, {*b}, {4, 4, 1});
         return encoder_error(enc);
       }},
      {"pipeline whose format does not match the pass", "Bgra8Pipeline",
       [](ValidationTest& self, Device& d, Queue&) -> std::optional<GpuError> {
         auto layout = d.create_pipeline_layout({"Empty", {}});
         RenderPipelineDescriptor desc;
         desc.label = "Bgra8Pipeline";
         desc.layout = *layout;
         desc.vertex = {self.shader("test_fullscreen.vert"), "main", {}};
         // The pipeline is valid taken alone. Its bgra8unorm target conflicts only with the pass
         // it is later used in, so the error is expected from finish() and has to name the
         // pipeline, not the pass.
         desc.fragment = FragmentState{self.shader("test_solid.frag"), "main", {ColorTargetState{TextureFormat::bgra8unorm}}};
         auto p = d.create_render_pipeline(desc);
         if (!p.ok()) return p.error();
         auto target = OffscreenTarget::create(d, 4, 4);
         CommandEncoder enc = d.create_command_encoder("MismatchEncoder");
         RenderPassEncoder pass = enc.begin_render_pass({"Pass", {RenderPassColorAttachment{target->view()}}, {}});
         pass.set_pipeline(*p);
         pass.draw(3);
         pass.end();
         return encoder_error(enc);
       }},
      {"draw with an unset bind group", "NeedsGroup",
       [](ValidationTest& self, Device& d, Queue&) -> std::optional<GpuError> {
         auto bgl = d.create_bind_group_layout(
             {"ShapeLayout", {BindGroupLayoutEntry::make_buffer(0, ShaderStage::FRAGMENT, BufferBindingType::uniform)}});
         auto layout = d.create_pipeline_layout({"WithGroup", {*bgl}});
         RenderPipelineDescriptor desc;
         desc.label = "NeedsGroup";
         desc.layout = *layout;
         desc.vertex = {self.shader("test_fullscreen.vert"), "main", {}};
         desc.fragment = FragmentState{self.shader("test_solid.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
         auto p = d.create_render_pipeline(desc);
         if (!p.ok()) return p.error();
         auto target = OffscreenTarget::create(d, 4, 4);
         CommandEncoder enc = d.create_command_encoder("UnsetGroupEncoder");
         RenderPassEncoder pass = enc.begin_render_pass({"Pass", {RenderPassColorAttachment{target->view()}}, {}});
         // The pipeline's layout has a group at index 0 and no set_bind_group() comes before the
         // draw. The expected label is the pipeline's, since its layout is what asks for the
         // group.
         pass.set_pipeline(*p);
         pass.draw(3);
         pass.end();
         return encoder_error(enc);
       }},
      {"shader binding missing from the layout", "ResolveWithoutGroup",
       [](ValidationTest& self, Device& d, Queue&) -> std::optional<GpuError> {
         auto layout = d.create_pipeline_layout({"Empty", {}});
         RenderPipelineDescriptor desc;
         desc.label = "ResolveWithoutGroup";
         desc.layout = *layout;
         desc.vertex = {self.shader("test_fullscreen.vert"), "main", {}};
         desc.fragment = FragmentState{self.shader("test_resolve.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
         // The layout has no groups at all while the fragment shader uses bindings. The two are
         // compared when the pipeline is created, so no pass or draw is needed to get the error.
         return error_of(d.create_render_pipeline(desc));
       }},
      {"multisampled texture read through a single-sample binding", "SingleSampleResolve",
       [](ValidationTest& self, Device& d, Queue&) -> std::optional<GpuError> {
         // Both bindings are present, but the texture entry does not say that it is multisampled,
         // which is how the shader reads it. A check that compared binding numbers alone would
         // miss this.
         auto bgl = d.create_bind_group_layout(
             {"SingleSample",
              {BindGroupLayoutEntry::make_texture(0, ShaderStage::FRAGMENT, TextureSampleType::float_unfilterable),
               BindGroupLayoutEntry::make_buffer(1, ShaderStage::FRAGMENT, BufferBindingType::uniform)}});
         auto layout = d.create_pipeline_layout({"SingleSampleLayout", {*bgl}});
         RenderPipelineDescriptor desc;
         desc.label = "SingleSampleResolve";
         desc.layout = *layout;
         desc.vertex = {self.shader("test_fullscreen.vert"), "main", {}};
         desc.fragment = FragmentState{self.shader("test_resolve.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
         // The background variant has to report a mismatch in the call itself, not later through
         // the pipeline's own error().
         return error_of(d.create_render_pipeline_async(desc));
       }},
      {"vertex inputs without a vertex buffer", "NoVertexBuffer",
       [](ValidationTest& self, Device& d, Queue&) -> std::optional<GpuError> {
         auto layout = d.create_pipeline_layout({"Empty", {}});
         RenderPipelineDescriptor desc;
         desc.label = "NoVertexBuffer";
         desc.layout = *layout;
         // This shader takes vertex inputs, and the empty braces mean that no vertex buffer layout
         // supplies them.
         desc.vertex = {self.shader("test_vertex_color.vert"), "main", {}};
         desc.fragment = FragmentState{self.shader("test_vertex_color.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
         return error_of(d.create_render_pipeline(desc));
       }},
      {"entry point that the shader lacks", "WrongEntry",
       [](ValidationTest& self, Device& d, Queue&) -> std::optional<GpuError> {
         auto layout = d.create_pipeline_layout({"Empty", {}});
         RenderPipelineDescriptor desc;
         desc.label = "WrongEntry";
         desc.layout = *layout;
         desc.vertex = {self.shader("test_fullscreen.vert"), "vert_main", {}};
         return error_of(d.create_render_pipeline(desc));
       }},
      {"command buffer submitted twice", "Twice",
       [](ValidationTest&, Device& d, Queue& q) -> std::optional<GpuError> {
         CommandEncoder enc = d.create_command_encoder("Twice");
         auto cb = enc.finish();
         if (!cb.ok()) return cb.error();
         if (auto s = q.submit({*cb}); !s.ok()) return s.error();
         // The first submit uses the command buffer up, even though nothing was recorded in it.
         // The label comes from the encoder, which passes its name on to the command buffer.
         auto s = q.submit({*cb});
         return s.ok() ? std::nullopt : std::optional(s.error());
       }},
      {"pass attachments of different sizes", "Smaller",
       [](ValidationTest&, Device& d, Queue&) -> std::optional<GpuError> {
         auto a = OffscreenTarget::create(d, 8, 8, TextureFormat::rgba8unorm, "Larger");
         auto b = OffscreenTarget::create(d, 4, 4, TextureFormat::rgba8unorm, "Smaller");
         CommandEncoder enc = d.create_command_encoder("SizesEncoder");
         // The sizes are 8 by 8 and 4 by 4. The error has to name the second attachment, the one
         // that departs from the size set by the first.
         enc.begin_render_pass({"Pass", {RenderPassColorAttachment{a->view()}, RenderPassColorAttachment{b->view()}}, {}}).end();
         return encoder_error(enc);
       }},
  };
  for (const InvalidCase& c : cases) {
    // Drops the text of the previous case and of the device check after it, so that neither can
    // satisfy the log checks below.
    captured.clear();
    std::optional<GpuError> e = c.run(*this, device, queue);
    // This one is fatal because the lines after it read the error; a case that gives no error
    // therefore ends the whole table.
    ASSERT_TRUE(e.has_value()) << c.name << ": no error";
    EXPECT_EQ(e->kind, GpuError::Kind::validation) << c.name;
    EXPECT_NE(e->message.find(c.label), std::string::npos) << c.name << ": " << e->message;
    EXPECT_NE(captured.find("ERROR"), std::string::npos) << c.name << ": not logged";
    EXPECT_NE(captured.find(c.label), std::string::npos) << c.name << ": log lacks the label: " << captured;
    expect_device_works();
  }
}

// Calls on a pass after its end() and on an encoder after finish() are errors;
// handles that no device made fail the same way instead of crashing.
TEST_F(ValidationTest, PassesAndEncodersUsedAfterTheirEndGiveErrors) {
  auto target = OffscreenTarget::create(device, 4, 4);
  ASSERT_TRUE(target.ok());
  // Carries the usages that the late calls below need, so that those calls are wrong for their
  // timing and not for the buffer.
  auto buffer = device.create_buffer({"LateBuffer", 64, BufferUsage::VERTEX | BufferUsage::INDEX | BufferUsage::COPY_DST});
  ASSERT_TRUE(buffer.ok());
  const RenderPassDescriptor pass_desc{"LatePass", {RenderPassColorAttachment{target->view()}}, {}};
  struct PassCall {
    const char* name;
    std::function<void(RenderPassEncoder&)> call;
  };
  // The first two calls pass empty handles. The message expected below is still the one about
  // end(), so a pass must check that it has ended before it looks at its arguments.
  const std::vector<PassCall> pass_calls{
      {"set_pipeline", [](RenderPassEncoder& p) { p.set_pipeline(RenderPipeline{}); }},
      {"set_bind_group", [](RenderPassEncoder& p) { p.set_bind_group(0, BindGroup{}); }},
      {"set_vertex_buffer", [&](RenderPassEncoder& p) { p.set_vertex_buffer(0, *buffer); }},
      {"set_index_buffer", [&](RenderPassEncoder& p) { p.set_index_buffer(*buffer, IndexFormat::uint16); }},
      {"set_viewport", [](RenderPassEncoder& p) { p.set_viewport(0, 0, 1, 1, 0, 1); }},
      {"set_scissor_rect", [](RenderPassEncoder& p) { p.set_scissor_rect(0, 0, 1, 1); }},
      {"set_blend_constant", [](RenderPassEncoder& p) { p.set_blend_constant({}); }},
      {"set_stencil_reference", [](RenderPassEncoder& p) { p.set_stencil_reference(1); }},
      {"draw", [](RenderPassEncoder& p) { p.draw(3); }},
      {"draw_indexed", [](RenderPassEncoder& p) { p.draw_indexed(3); }},
  };
  for (const PassCall& c : pass_calls) {
    CommandEncoder enc = device.create_command_encoder("LateEncoder");
    RenderPassEncoder pass = enc.begin_render_pass(pass_desc);
    pass.end();
    c.call(pass);
    pass.end();  // a second end() changes nothing
    auto cb = enc.finish();
    ASSERT_FALSE(cb.ok()) << c.name;
    // The name is followed by fixed text, so "draw" cannot be satisfied by a message about
    // draw_indexed.
    EXPECT_NE(cb.error().message.find(std::string(c.name) + " on a render pass after its end()"), std::string::npos)
        << cb.error().message;
    EXPECT_NE(cb.error().message.find("LateEncoder"), std::string::npos) << cb.error().message;

    // A pass whose encoder has moved on to a second pass is still ended.
    CommandEncoder two = device.create_command_encoder("TwoPasses");
    RenderPassEncoder first = two.begin_render_pass(pass_desc);
    first.end();
    two.begin_render_pass(pass_desc).end();
    // If the end were noted only as the encoder having no open pass, this call would be taken for
    // one on the second pass, which the encoder has since begun.
    c.call(first);
    EXPECT_FALSE(two.finish().ok()) << c.name;

    // A moved-from pass belongs to no encoder: logged, nothing recorded.
    CommandEncoder moved_enc = device.create_command_encoder("MovedFrom");
    RenderPassEncoder from = moved_enc.begin_render_pass(pass_desc);
    RenderPassEncoder to = std::move(from);
    captured.clear();
    c.call(from);
    EXPECT_NE(captured.find("ERROR"), std::string::npos) << c.name;
    // The open pass now belongs to the object moved to, which has to end it before finish(). That
    // finish() succeeds shows that the call on the empty object did not mark the encoder as
    // failed.
    to.end();
    EXPECT_TRUE(moved_enc.finish().ok()) << c.name;
  }

  struct EncoderCall {
    const char* name;
    std::function<void(CommandEncoder&)> call;
  };
  auto src = device.create_buffer({"LateSource", 64, BufferUsage::COPY_SRC});
  ASSERT_TRUE(src.ok());
  // A finished encoder still returns a pass object from begin_render_pass(), so the first entry
  // also draws on it: that draw must be harmless and record nothing.
  const std::vector<EncoderCall> encoder_calls{
      {"begin_render_pass", [&](CommandEncoder& e) { e.begin_render_pass(pass_desc).draw(3); }},
      {"copy_buffer_to_buffer", [&](CommandEncoder& e) { e.copy_buffer_to_buffer(*src, 0, *buffer, 0, 4); }},
      {"clear_buffer", [&](CommandEncoder& e) { e.clear_buffer(*buffer); }},
      {"copy_buffer_to_texture",
       [&](CommandEncoder& e) { e.copy_buffer_to_texture({*src}, {target->texture()}, {1, 1, 1}); }},
      {"copy_texture_to_buffer",
       [&](CommandEncoder& e) { e.copy_texture_to_buffer({target->texture()}, {*buffer}, {1, 1, 1}); }},
      {"copy_texture_to_texture",
       [&](CommandEncoder& e) { e.copy_texture_to_texture({target->texture()}, {target->texture()}, {1, 1, 1}); }},
  };
  for (const EncoderCall& c : encoder_calls) {
    CommandEncoder enc = device.create_command_encoder("FinishedEncoder");
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok());
    captured.clear();
    c.call(enc);
    // The command buffer is already out, so there is no result left to carry the error and the log
    // is where it must appear, for example "command encoder 'FinishedEncoder': clear_buffer after
    // finish()".
    EXPECT_NE(captured.find(std::string("command encoder 'FinishedEncoder': ") + c.name + " after finish()"),
              std::string::npos)
        << captured;
    // Nothing was recorded before finish(), so any command found here can only come from the late
    // call.
    EXPECT_TRUE(detail::Access::state(enc)->commands.empty()) << c.name << ": recorded after finish()";
    EXPECT_FALSE(enc.finish().ok()) << c.name;

    // An encoder made without a device has no label to report, so the log has to say that instead,
    // and its finish() returns an error.
    CommandEncoder none;
    captured.clear();
    c.call(none);
    EXPECT_NE(captured.find("no device created"), std::string::npos) << c.name << ": " << captured;
    EXPECT_FALSE(none.finish().ok());
  }
  expect_device_works();
}

TEST_F(ValidationTest, BackgroundPipelineReportsReadinessAndCallsBack) {
  auto layout = device.create_pipeline_layout({"Empty", {}});
  ASSERT_TRUE(layout.ok());
  RenderPipelineDescriptor desc;
  desc.label = "Background";
  desc.layout = *layout;
  desc.vertex = {shader("test_fullscreen.vert"), "main", {}};
  desc.fragment = FragmentState{shader("test_solid.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
  // Atomic because the callback may run on another thread than the one polling it below.
  std::atomic<int> own{0};
  auto p = device.create_render_pipeline_async(desc, [&] { ++own; });
  ASSERT_TRUE(p.ok());
  p->wait();
  EXPECT_TRUE(p->is_ready());
  EXPECT_TRUE(p->is_finished());
  EXPECT_FALSE(p->error().has_value());
  // The callbacks run right after readiness is published; wait for them.
  for (int i = 0; i < 1000 && (own.load() == 0 || compiled_callbacks.load() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after 1000 naps of 5 ms, about five seconds, so a callback that never
  // runs fails here instead of hanging the test. Comparing with exactly 1 also catches a second
  // run that has already happened.
  EXPECT_EQ(own.load(), 1);
  EXPECT_EQ(compiled_callbacks.load(), 1);

  // An invalid description fails at once and compiles nothing.
  desc.multisample.count = 3;
  // The description is the one that just compiled, with only the sample count changed to 3, which
  // is no power of two.
  auto bad = device.create_render_pipeline_async(desc);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("Background"), std::string::npos);
}

// The result is an index into the candidates, so their order in a table row matters: moving an
// entry changes the expected numbers.
TEST(AdapterChoice, KindComesBeforeBackEndAndBackEndsKeepTheirOrder) {
  using C = AdapterCandidate;
  // Indices 0 and 1 are the integrated and discrete GPU under Vulkan, 2 and 3 the same pair under
  // DX12.
  const std::vector<C> machine{{Backend::vulkan, DeviceType::integrated_gpu},
                               {Backend::vulkan, DeviceType::discrete_gpu},
                               {Backend::dx12, DeviceType::integrated_gpu},
                               {Backend::dx12, DeviceType::discrete_gpu}};
  struct Case {
    std::vector<C> candidates;
    std::vector<Backend> backends;
    PowerPreference power;
    std::optional<size_t> expected;
  };
  // With all back ends allowed, the discrete GPUs at 1 and 3 tie on kind and the earlier back end
  // wins, giving 1. In the third row the discrete GPU wins although its back end comes second. Low
  // power picks the integrated GPU at 0. Among the lesser kinds, "other" at 2 is preferred to both
  // the CPU and the virtual GPU. No match and an empty list both give nullopt.
  const std::vector<Case> cases{
      {machine, {Backend::dx12}, PowerPreference::high_performance, 3},
      {machine, {Backend::vulkan, Backend::dx12, Backend::metal}, PowerPreference::high_performance, 1},
      {{{Backend::vulkan, DeviceType::integrated_gpu}, {Backend::dx12, DeviceType::discrete_gpu}},
       {Backend::vulkan, Backend::dx12},
       PowerPreference::high_performance,
       1},
      {machine, {Backend::metal}, PowerPreference::high_performance, std::nullopt},
      {machine, {Backend::vulkan}, PowerPreference::low_power, 0},
      {{{Backend::vulkan, DeviceType::cpu}, {Backend::vulkan, DeviceType::virtual_gpu}, {Backend::vulkan, DeviceType::other}},
       {Backend::vulkan},
       PowerPreference::high_performance,
       2},
      {{}, {Backend::vulkan}, PowerPreference::high_performance, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(choose_adapter(cases[i].candidates, cases[i].backends, cases[i].power), cases[i].expected) << "case " << i;
}

TEST(AdapterChoice, NoAdapterOnOtherBackEndsGivesTheUserMessage) {
  Instance instance = Instance::create();
  // Leaves Vulkan out, so the request must fail even on a machine whose Vulkan GPU works.
  auto a = instance.request_adapter({{Backend::dx12, Backend::metal}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, GpuError::Kind::no_adapter);
  // Compared as a whole, because this text is shown to the user: any change of wording has to be
  // made here too.
  EXPECT_EQ(a.error().message, "Unable to find a GPU! Make sure you have installed required drivers!");
}

TEST(PresentModes, AutomaticModesResolveToWhatTheSurfaceOffers) {
  using P = PresentMode;
  struct Case {
    P wanted;
    std::vector<P> available;
    P expected;
  };
  // Automatic vsync takes fifo_relaxed when offered and fifo otherwise. Automatic without vsync
  // tries immediate, then mailbox, then fifo. A mode asked for by name is kept if available and
  // otherwise becomes fifo, the mode that Vulkan requires surfaces to support; each list here
  // contains it.
  const std::vector<Case> cases{
      {P::auto_vsync, {P::fifo, P::mailbox, P::immediate}, P::fifo},
      {P::auto_vsync, {P::fifo, P::fifo_relaxed}, P::fifo_relaxed},
      {P::auto_no_vsync, {P::fifo, P::mailbox, P::immediate}, P::immediate},
      {P::auto_no_vsync, {P::fifo, P::mailbox}, P::mailbox},
      {P::auto_no_vsync, {P::fifo, P::immediate}, P::immediate},
      {P::auto_no_vsync, {P::fifo}, P::fifo},
      {P::mailbox, {P::fifo}, P::fifo},
      {P::immediate, {P::fifo, P::immediate}, P::immediate},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_present_mode(c.wanted, c.available), c.expected) << present_mode_name(c.wanted);
}

}  // namespace
}  // namespace kd::gpu::testing
