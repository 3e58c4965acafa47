// Image tiles: the tile, mip and mask builders on large synthetic pictures,
// and, given a document, a whole load with its image cache. Prints
// "name: value" lines.
//
//   kd_bench_images [FILE]
#include <mupdf/fitz.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/image_mask.hpp"
#include "plugins/document/loading/loader.hpp"

using namespace kd_core::plugins::document;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Fills n bytes from a linear congruential generator, so the same seed gives the same picture on
// every run and timings stay comparable.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The top byte is taken
    // because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return v;
}

template <class F>
void report(const char* name, F f) {
  const auto t = Clock::now();
  // Holding the result in a local keeps its destruction out of the measured time.
  const CachedImage img = f();
  std::printf("%s_ms: %.2f\n%s_tiles: %zu\n", name, ms_since(t), name, img.tiles.size());
}

void synthetic() {
  constexpr uint32_t W = 2048, H = 2048;
  const auto rgb = noise(size_t(W) * H * 3, 1);
  const auto rgba = noise(size_t(W) * H * 4, 2);
  // One pixel short in each direction, 2047 by 2047, so mask samples do not line up one to one
  // with the picture's pixels.
  const auto mask = noise(size_t(W - 1) * (H - 1), 3);
  const auto half_mask = noise(size_t(W / 2) * (H / 2), 4);
  report("plain_rgb_2048", [&] { return build_plain_tiles(rgb, W, H, 3, 8192, 8192); });
  report("plain_rgba_2048_tiles_512", [&] { return build_plain_tiles(rgba, W, H, 4, 512, 512); });
  report("merged_mask_2048", [&] {
    return build_tiles_with_merged_mask(rgb, W, H, 3, half_mask, W / 2, H / 2, 8192, 8192);
  });
  report("masked_2048_8bit", [&] {
    return build_masked_tiles(rgb, W, H, 3, mask, W - 1, H - 1, 8, 8192, 8192, 16u << 20);
  });
  std::vector<uint8_t> stencil(size_t(4096) * 4096);
  // A checkerboard of cells 5 wide and 7 high, one byte per pixel: row 0, column 5 gives 0 + 1,
  // odd, so 255; row 7, column 5 gives 1 + 1, even, so 0.
  for (size_t i = 0; i < stencil.size(); ++i) stencil[i] = (i / 4096 / 7 + i % 4096 / 5) % 2 ? 255 : 0;
  report("stencil_4096_1bit", [&] { return build_stencil_tiles(stencil, 4096, 4096, 1, 16u << 20); });
}

int load(const char* path) {
  kd::app::init_task_pools(kd::app::TaskPoolSizes{6, 2});
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  fz_document* doc = try_open_document(ctx, path, slot.out());
  if (auto e = slot.take(); e || !doc) {
    std::fprintf(stderr, "cannot open %s\n", path);
    kd::app::shutdown_task_pools();
    return 1;
  }
  // Guards the two counts and the shared handle, which the page callback captures by reference;
  // they have to outlive the load.
  std::mutex m;
  SharedTessellation shared;
  size_t opaque = 0, listed = 0;
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  const auto t = Clock::now();
  // The sender is moved in, so none stays here to keep the channel open and the receive loop below
  // from ending.
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), TessellationSettings{},
                           std::make_shared<kd_mupdf::CookieHolder>(), [&](PostProcessInput in) {
                             std::lock_guard g(m);
                             // Counted before the page's input is moved away at the end of the
                             // callback.
                             opaque += in.results.images.size();
                             for (const auto& item : in.results.transparent)
                               listed += item.tag == RawTransparentItem::Tag::Image;
                             // Keeps the image cache reachable after the load; stays null if no
                             // page gets here.
                             shared = in.shared;
                             finish_page_without_assets(std::move(in));
                           }});
  // Discards the messages and blocks until the last sender is gone.
  while (rx.recv().ok()) {
  }
  std::printf("document_load_ms: %.2f\n", ms_since(t));
  {
    std::lock_guard g(m);
    std::printf("images_cached: %zu\nopaque_image_pieces: %zu\nlisted_image_pieces: %zu\n",
                shared ? shared->image_cache.size() : 0, opaque, listed);
    shared.reset();
  }
  kd::app::shutdown_task_pools();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kd::log::use_stderr();  // standard output holds the figures only
  synthetic();
  return argc > 1 ? load(argv[1]) : 0;
}
