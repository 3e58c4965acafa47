#pragma once
// The textures a view draws into, made each frame in `RenderSet::ManageViews`.
//
// Every extracted view with a target this frame gets a `ViewTarget`: two main
// colour textures (rgba8unorm, the view's target size), one of them current,
// and the output texture (the window's surface image or the camera's offscreen
// texture). Passes draw into the current main texture; a post-processing pass
// reads it and writes "the other" one, then makes that current. Each attachment
// carries a first-use flag shared by every copy for the frame: its first use
// clears, later uses load, so the passes of one view (and of cameras sharing a
// target) draw over each other:
//
//   ViewTarget& vt = *world.get_mut<ViewTarget>(view);
//   auto pass = encoder.begin_render_pass({"Scene", {vt.get_color_attachment()}, {}});   // clears
//   ...
//   PostProcessWrite pp = vt.post_process_write();   // read pp.source, draw into pp.destination
//   auto out = encoder.begin_render_pass({"Output", {vt.out_texture_color_attachment()}, {}});
//
// Samples. With a sample count above 1 each main texture also has a
// multisampled texture (usage TEXTURE_BINDING | RENDER_ATTACHMENT): passes
// attach it with no resolve target, and shaders read it as a multisampled
// texture (`texture2DMS`, a layout entry with `multisampled` true). A 1-sample
// view has no multisampled texture: passes attach the single-sample texture and
// shaders read it as `texture2D`. The layer checks that a bind group's texture
// matches its layout entry, so a pipeline built for multisampled views cannot
// draw a 1-sample one: passes that serve both keep a layout and shader per kind
// (the document views do). `main_texture_layout_entry` gives the entry that fits
// a view's sample count.
//
// Two views with the same output target, size and sample count share their main
// textures and flags in a frame: the second camera draws over the first.
// Textures come from `TextureCache`, which hands back a texture of the same
// description made in an earlier frame, so a steady window makes no textures.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"

namespace kd::render {

/// A texture and its default view.
struct CachedTexture {
  gpu::Texture texture;
  gpu::TextureView default_view;
};

/// Textures by description, reused across frames (render world). A texture is
/// handed out once per frame; one not asked for in three frames is released.
class TextureCache {
 public:
  /// A texture of this description not yet handed out this frame (made when none is free).
  gpu::GpuResult<CachedTexture> get(const gpu::Device& device, const gpu::TextureDescriptor& desc);
  /// Ends the frame: every texture is free again; long-unused ones are released.
  void update();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    gpu::TextureDescriptor desc;
    CachedTexture texture;
    bool taken = false;
    uint32_t frames_unused = 0;
  };
  std::vector<Entry> entries_;
};

/// A colour attachment whose first use in the frame clears (when it has a clear
/// colour) and whose later uses load; copies share the flag.
class ColorAttachment {
 public:
  ColorAttachment() = default;
  ColorAttachment(gpu::TextureView view, std::optional<gpu::Color> clear_color)
      : view_(std::move(view)), clear_color_(clear_color), first_use_(std::make_shared<std::atomic<bool>>(true)) {}
  /// The attachment for a pass; marks the first use as done.
  gpu::RenderPassColorAttachment get_attachment() const;
  /// Makes the next use clear again (a view drawn several times in one frame).
  void reset_first_use() const {
    if (first_use_) first_use_->store(true);
  }
  bool is_first_use() const { return first_use_ && first_use_->load(); }
  const gpu::TextureView& view() const { return view_; }
  const std::optional<gpu::Color>& clear_color() const { return clear_color_; }

 private:
  gpu::TextureView view_;
  std::optional<gpu::Color> clear_color_;
  std::shared_ptr<std::atomic<bool>> first_use_;
};

/// The output attachment: a window's surface image or an offscreen texture.
struct OutputColorAttachment {
  ColorAttachment attachment;
  gpu::TextureFormat format = gpu::TextureFormat::rgba8unorm;
};

/// One main texture: the single-sample texture, its multisampled texture when
/// the view has more than one sample, and the attachment passes draw into.
struct MainTexture {
  CachedTexture texture;
  std::optional<CachedTexture> multisampled;
  ColorAttachment attachment;  ///< over the multisampled texture when there is one
  /// What passes draw into and shaders read: the multisampled view, else the single-sample one.
  const gpu::TextureView& view() const { return multisampled ? multisampled->default_view : texture.default_view; }
};

/// What `post_process_write` hands a post-processing pass.
struct PostProcessWrite {
  gpu::TextureView source;       ///< the main texture that was current
  gpu::TextureView destination;  ///< the other one, current from now on
  gpu::RenderPassColorAttachment destination_attachment;
};

/// A view's main textures and output (render-world component on the view entity).
class ViewTarget {
 public:
  static constexpr gpu::TextureFormat main_texture_format = gpu::TextureFormat::rgba8unorm;

  ViewTarget(std::array<MainTexture, 2> main, std::shared_ptr<std::atomic<uint32_t>> current,
             OutputColorAttachment out, uint32_t sample_count)
      : main_(std::move(main)), current_(std::move(current)), out_(std::move(out)), sample_count_(sample_count) {}

  uint32_t sample_count() const { return sample_count_; }
  bool is_multisampled() const { return sample_count_ > 1; }
  /// Which of the two main textures is current (0 or 1).
  uint32_t current_index() const { return current_->load(); }

  /// The current main texture, and its attachment (first use clears).
  const MainTexture& main_texture() const { return main_[current_index()]; }
  const gpu::TextureView& main_texture_view() const { return main_texture().view(); }
  gpu::RenderPassColorAttachment get_color_attachment() const { return main_texture().attachment.get_attachment(); }
  /// The main texture that is not current.
  const MainTexture& main_texture_other() const { return main_[1 - current_index()]; }
  const gpu::TextureView& main_texture_other_view() const { return main_texture_other().view(); }
  gpu::RenderPassColorAttachment get_other_color_attachment() const {
    return main_texture_other().attachment.get_attachment();
  }
  /// Both main textures, by index.
  const MainTexture& main_texture_at(uint32_t i) const { return main_[i & 1]; }

  /// Makes the other main texture current and returns the pair for one
  /// post-processing pass (read `source`, write `destination`).
  PostProcessWrite post_process_write();

  const OutputColorAttachment& out_texture() const { return out_; }
  gpu::TextureFormat out_texture_format() const { return out_.format; }
  /// The output attachment (first use clears to the camera's clear colour).
  gpu::RenderPassColorAttachment out_texture_color_attachment() const { return out_.attachment.get_attachment(); }
  /// Swaps the output with another one (a render step drawing a view into a texture of its own).
  void swap_out_texture(OutputColorAttachment& other) { std::swap(out_, other); }

  /// Every attachment's next use clears again.
  void reset_first_use() const;

 private:
  std::array<MainTexture, 2> main_;
  std::shared_ptr<std::atomic<uint32_t>> current_;
  OutputColorAttachment out_;
  uint32_t sample_count_ = 1;
};

/// The layout entry a shader reading a view's main texture needs: a
/// multisampled texture for a view of more than one sample, else a 2-D texture
/// (both unfilterable float).
gpu::BindGroupLayoutEntry main_texture_layout_entry(uint32_t binding, uint32_t visibility, uint32_t sample_count);

/// Adds `TextureCache` and the view targets: `prepare_view_targets` in
/// `RenderSet::ManageViews` (after the window surfaces acquire their images),
/// the cache's frame end in `RenderSet::Cleanup`. Needs `RenderPlugin`.
class ViewTargetPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override;
};

/// Runs `prepare_view_targets`.
inline const app::SystemSet PrepareViewTargetsSet{"PrepareViewTargets"};

}  // namespace kd::render
