/*
 * Makes MuPDF images for tests, one from raw samples and one that throws when it is decoded, each
 * owned by the caller or null on failure, and reads an image's reference count.
 */
#include "kd_testing/mupdf_images.hpp"

#include <cstring>

namespace kd_testing {
namespace {

fz_pixmap* fail_decode(fz_context* ctx, fz_image*, fz_irect*, int, int, int*) {
  // fz_throw jumps away, so the return merely satisfies the signature.
  fz_throw(ctx, FZ_ERROR_GENERIC, "test image cannot be decoded");
  return nullptr;
}

size_t no_size(fz_context*, fz_image*) { return 0; }

void drop_nothing(fz_context*, fz_image*) {}

}  // namespace

// Only trivially destructible locals live in these functions: MuPDF's error
// jump may leave them.
fz_image* new_test_image(fz_context* ctx, fz_colorspace* cs, int w, int h, bool alpha,
                         std::span<const std::uint8_t> samples, fz_image* mask) {
  fz_pixmap* volatile pix = nullptr;
  fz_image* volatile image = nullptr;
  fz_try(ctx) {
    pix = fz_new_pixmap(ctx, cs, w, h, nullptr, alpha ? 1 : 0);
    const size_t row = size_t(w) * size_t(pix->n);
    for (int y = 0; y < h; ++y) {
      const size_t from = size_t(y) * row;
      // Copies row by row because the stride may exceed the row's bytes, and skips rows that the
      // span cannot fill.
      if (from + row <= samples.size()) std::memcpy(pix->samples + size_t(y) * size_t(pix->stride), samples.data() + from, row);
    }
    image = fz_new_image_from_pixmap(ctx, pix, mask);
  }
  // The image keeps its own reference to the pixmap.
  fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
  fz_catch(ctx) { image = nullptr; }
  return image;
}

fz_image* new_failing_image(fz_context* ctx, int w, int h) {
  fz_image* volatile image = nullptr;
  fz_try(ctx) {
    // Creating the image succeeds; the error waits until something decodes it.
    image = fz_new_image_of_size(ctx, w, h, 8, fz_device_rgb(ctx), 96, 96, 0, 0, nullptr, nullptr, nullptr,
                                 sizeof(fz_image), fail_decode, no_size, drop_nothing);
  }
  fz_catch(ctx) { image = nullptr; }
  return image;
}

int image_refs(const fz_image* image) { return image ? image->key_storable.storable.refs : 0; }

}  // namespace kd_testing
