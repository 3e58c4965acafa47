#pragma once
// A test suite sharing one generated document, loaded once by the offscreen
// page renderer: loading every page is the slow part of a raster test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/scratch_folder.hpp"

namespace kd_test {

/// `Suite` names the derived suite, so each suite has its own document.
template <class Suite>
class RasterDocumentSuite : public ::testing::Test {
 protected:
  /// Writes the document as `name` in a scratch folder and opens it; called
  /// from the suite's SetUpTestSuite. On failure `renderer_` stays null.
  static void open_document(std::string_view name, const kd_testing::PdfWriter& writer) {
    open_document(name, writer.build());
  }
  /// The same for a document's bytes.
  static void open_document(std::string_view name, const std::string& pdf) {
    folder_ = new ScratchFolder;
    path_ = *folder_ / name;
    ASSERT_TRUE(kd_testing::write_file(path_, pdf));
    auto r = kd_testing::OffscreenPageRenderer::open(path_);
    ASSERT_TRUE(r.ok()) << r.error();
    renderer_ = std::move(*r).release();
  }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }

  static inline ScratchFolder* folder_ = nullptr;
  static inline std::filesystem::path path_;
  static inline kd_testing::OffscreenPageRenderer* renderer_ = nullptr;
};

}  // namespace kd_test
