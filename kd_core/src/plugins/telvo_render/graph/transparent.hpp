#pragma once
// The transparent pass sequence of a document view (see transparency.hpp):
// per band of rows, the main texture into side buffer 0, one pass per group
// start and group end, a pass for each run of objects that share no pixel,
// side buffer 0 back into the main texture. When the whole view is one band
// and the output pass is the only one left to read the main texture, the copy
// back is left out: the output pass reads those pixels from side buffer 0.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/render_graph.hpp"

namespace kd_core::plugins::telvo_render::graph {

/// A rectangle of a view's pixels.
struct PixelRect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w == 0 || h == 0; }
  bool meets(const PixelRect& o) const {
    return !empty() && !o.empty() && x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
};

/// The draws of one render pass of objects. Draws whose scissors share no
/// pixel touch no sample in common, so they need no barrier between them and
/// go in one pass (each pass costs a software rasteriser a wait for all its
/// threads); a draw over a pixel already drawn in the pass starts the next.
class DisjointDraws {
 public:
  /// Draws one pass takes at most, which keeps the overlap test short.
  static constexpr size_t kMostDraws = 256;
  /// True when a draw scissored to `r` may join the pass (it is then counted in).
  bool join(const PixelRect& r);
  /// The pass is closed: the next draw starts one.
  void clear() { rects_.clear(); }
  bool empty() const { return rects_.empty(); }

 private:
  std::vector<PixelRect> rects_;
};

/// The view's composited pixels where they were left in side buffer 0: the
/// output pass draws `rect` from `buffer` with `pipeline` (for the view's
/// current output format) instead of from the main texture.
struct SideBufferPicture {
  PixelRect rect;
  kd::gpu::BindGroup buffer;
  kd::gpu::RenderPipeline pipeline;
};

/// What the sequence did.
struct TransparentPasses {
  bool drew = false;  ///< it wrote the main texture (or side buffer 0 in its place)
  std::optional<SideBufferPicture> left_in_buffer;
};

/// Records the sequence when the view has transparent entries and every
/// full-screen pipeline is ready. With `output_reads_buffer`, the output pass
/// is the next to read the main texture, and the copy back may be left to it.
TransparentPasses run_transparent_passes(kd::render::RenderContext& rc, kd::app::Entity view,
                                         const kd::app::World& world, bool opaque_ran, bool output_reads_buffer);

}  // namespace kd_core::plugins::telvo_render::graph
