// The device releases a packed path only when MuPDF packed it in the open form
// (commands and coordinates in blocks of their own), and tells the two forms
// apart by the packed size alone. This pins the rule of the linked MuPDF that
// the test relies on: a path of more than 255 commands or 255 coordinates packs
// open, at one size for every such path, and every smaller path packs flat, at
// a size that is never the open one. Should a MuPDF release change the rule,
// flat packs would be dropped as open ones (or open ones leaked), and this fails.
#include <gtest/gtest.h>

#include <string>

#include "kd_mupdf/context.hpp"
#include "kd_mupdf/wrappers.h"
#include "plugins/document/common/device_items.hpp"

namespace {

struct PackCase {
  const char* name;
  int lines;   // line segments after the first point, never horizontal or vertical
  bool close;  // ends with a closepath
  bool open;   // MuPDF packs it in the open form
};

TEST(PackedPath, OnlyPathsPastTheFlatFormsCountsPackOpenAndAllOpenPacksShareOneSize) {
  fz_context* ctx = kd_mupdf::thread_context();
  const size_t open_size = kd_core::plugins::document::open_pack_size();
  ASSERT_GT(open_size, 0u);
  // Commands are 1 + lines (+1 with close); coordinates are 2 + 2 * lines.
  const PackCase cases[] = {
      {"one segment", 1, false, false},
      {"a closed triangle", 2, true, false},
      {"126 segments: 254 coordinates", 126, false, false},
      {"127 segments: 256 coordinates", 127, false, true},
      {"254 segments closed: 256 commands", 254, true, true},
      {"300 segments", 300, false, true},
      {"1000 segments", 1000, true, true},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    kd_mupdf::ErrorSlot slot;
    fz_path* path = try_new_path(ctx, slot.out());
    ASSERT_FALSE(slot.failed());
    try_moveto(ctx, path, 0, 0, slot.out());
    for (int i = 0; i < c.lines; ++i) try_lineto(ctx, path, float(i + 1), float(2 * (i % 2) + 1), slot.out());
    if (c.close) try_closepath(ctx, path, slot.out());
    ASSERT_FALSE(slot.failed());
    const size_t size = size_t(fz_packed_path_size(path));
    if (c.open) {
      EXPECT_EQ(size, open_size);
    } else {
      EXPECT_NE(size, open_size);
      // A flat pack holds its header, its coordinates and one byte a command.
      const size_t commands = size_t(1 + c.lines + (c.close ? 1 : 0));
      EXPECT_GE(size, commands + sizeof(float) * size_t(2 + 2 * c.lines));
    }
    fz_drop_path(ctx, path);
  }
}

}  // namespace
