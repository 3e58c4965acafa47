#pragma once
// Opening generated PDFs in tests, and one page through the real loader.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kd/app/channel.hpp"
#include "kd_mupdf/context.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/document/tessellation/tessellation.hpp"

namespace kd_test {

/// Opens PDF bytes with MuPDF: null, and the error in `error` when asked, on failure.
inline fz_document* open_pdf(const std::string& bytes, std::optional<kd_mupdf::MuPdfError>* error = nullptr) {
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  fz_buffer* buf = try_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   bytes.size(), slot.out());
  fz_document* doc = try_open_document_from_buffer(ctx, buf, "application/pdf", slot.out());
  fz_drop_buffer(ctx, buf);
  auto e = slot.take();
  if (error) *error = e;
  return doc;
}

/// One page's collected results and the load's shared state, whose caches
/// hold the glyph and image data the results refer to.
struct LoadedPage {
  kd_core::plugins::document::PageResults results;
  kd_core::plugins::document::SharedTessellation shared;
};

/// Loads a one-page PDF through the loader, with post-processing replaced by
/// handing the page's results back.
inline LoadedPage load_one_page(const std::string& pdf,
                                const kd_core::plugins::document::TessellationSettings& settings = {}) {
  using namespace kd_core::plugins::document;
  fz_document* doc = open_pdf(pdf);
  EXPECT_NE(doc, nullptr);
  std::mutex m;
  std::optional<LoadedPage> got;
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), settings,
                           std::make_shared<kd_mupdf::CookieHolder>(), [&](PostProcessInput in) {
                             std::lock_guard g(m);
                             got = LoadedPage{std::move(in.results), in.shared};
                           }});
  while (rx.recv().ok()) {
  }
  std::lock_guard g(m);
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : LoadedPage{};
}

}  // namespace kd_test
