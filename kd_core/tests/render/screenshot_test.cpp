// Screenshots without a GPU: which requests are refused and why, the tile
// matrices and the transfer stride, assembling tiles into the image, writing
// the PNG (decoded back with libpng) and what a failed save leaves behind.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kd/log.hpp"
#include "kd/window/event_loop.hpp"
#include "utils/file_dialog.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"
#include "plugins/telvo_render/screenshot/screenshot_dialog.hpp"
#include "plugins/telvo_render/screenshot/screenshot_save.hpp"
#include "support/scratch_folder.hpp"

namespace kd_core::plugins::telvo_render::screenshot {
namespace {

namespace fs = std::filesystem;
using kd::render::Mat4;
using kd::render::Rect;
using kd::render::UVec2;
using kd::render::Vec3;

// Builds a request whose callback drops the image, so the cases that use it differ only in size
// and view.
ScreenshotRequest request_of(UVec2 size, ScreenshotView view = ScreenshotView::camera()) {
  return {view, ScreenshotCallback::make([](ScreenshotImage) {}), size};
}

TEST(ScreenshotRequestTest, EmptyAndOversizedRequestsAreRefusedWithTheirReason) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  Mat4 broken;
  // One infinite element is enough to make the matrix unusable; the other elements keep their
  // defaults, so the refusal can only come from a check that looks at single elements.
  broken.at(0, 3) = inf;
  struct Case {
    const char* name;
    ScreenshotRequest request;
    const char* reason;  // null: accepted
  };
  // The cap is inclusive: 16384 passes on both sides at once and 16385 is refused. 4294967295 is
  // the largest 32-bit unsigned value, where a check that first added to the side or multiplied it
  // in 32 bits would wrap round to a small number.
  const Case cases[] = {
      {"zero width", request_of({0, 150}), "is empty"},
      {"zero height", request_of({200, 0}), "is empty"},
      {"a side above the cap", request_of({16385, 10}), "side above 16384"},
      {"the other side above the cap", request_of({10, 4294967295u}), "side above 16384"},
      {"the largest image", request_of({16384, 16384}), nullptr},
      {"one pixel", request_of({1, 1}), nullptr},
      {"empty capture area", request_of({10, 10}, ScreenshotView::view_projection(Mat4{}, 0.0f)), "capture area is empty"},
      {"capture aspect NaN", request_of({10, 10}, ScreenshotView::view_projection(Mat4{}, nan)), "capture area is empty"},
      {"capture aspect infinite", request_of({10, 10}, ScreenshotView::view_projection(Mat4{}, inf)), "capture area is empty"},
      {"capture matrix not finite", request_of({10, 10}, ScreenshotView::view_projection(broken, 1.0f)), "not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, because all cases use the same entity: size() then tells
    // whether this very request was kept.
    ScreenshotRequests requests;
    std::string logged;
    kd::log::capture_into(&logged);
    auto sent = requests.insert(kd::app::Entity{1, 0}, c.request);
    // The capture ends before the first ASSERT. A failing ASSERT returns from the test at once,
    // and the log would otherwise go on writing to a string that no longer exists.
    kd::log::capture_into(nullptr);
    if (c.reason == nullptr) {
      EXPECT_TRUE(sent.ok());
      EXPECT_EQ(requests.size(), 1u);
      // An accepted request has no error to look into, and the checks below read sent.error().
      continue;
    }
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().message.find("The screenshot was refused"), std::string::npos) << sent.error().message;
    EXPECT_NE(sent.error().message.find(c.reason), std::string::npos) << sent.error().message;
    EXPECT_NE(logged.find(c.reason), std::string::npos) << "the refusal is logged: " << logged;
    // A refused request must not stay in the store, where a later take would hand it out.
    EXPECT_EQ(requests.size(), 0u);
  }
}

TEST(ScreenshotRequestTest, PageCaptureMapsThePageOntoTheClipSquareAndRefusesEmptyPages) {
  // A page 612 wide and 792 high whose y runs from 0 at the top down to -792. Its lower left
  // corner must land on (-1, -1) and its upper right corner on (1, 1), with aspect 612 / 792,
  // about 0.773.
  auto view = page_capture_view(Rect{{0, -792}, {612, 0}});
  ASSERT_TRUE(view.ok());
  const auto& vp = std::get<ScreenshotView::ViewProjection>(view->value);
  EXPECT_FLOAT_EQ(vp.aspect, 612.0f / 792.0f);
  // The second point also carries z = 1.98, which must come out as 1.98 / 2 = 0.99 and so stay
  // below 1.
  const Vec3 low = vp.view_proj.transform_point({0, -792, 0}), high = vp.view_proj.transform_point({612, 0, 1.98f});
  EXPECT_NEAR(low.x, -1, 1e-6);
  EXPECT_NEAR(low.y, -1, 1e-6);
  EXPECT_NEAR(low.z, 0, 1e-6);
  EXPECT_NEAR(high.x, 1, 1e-6);
  EXPECT_NEAR(high.y, 1, 1e-6);
  EXPECT_NEAR(high.z, 0.99, 1e-6) << "depth is z / 2, as the document camera's: the deepest codes stay inside";

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Zero width, zero height, corners in reversed order and a NaN corner. NaN makes every ordering
  // comparison false, so a test for "max <= min" alone would let the last one through.
  for (const Rect& empty : {Rect{{0, 0}, {0, 10}}, Rect{{0, 5}, {10, 5}}, Rect{{10, 0}, {0, 10}}, Rect{{0, 0}, {nan, 10}}}) {
    auto refused = page_capture_view(empty);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("page rectangle"), std::string::npos) << refused.error().message;
  }
}

TEST(ScreenshotRequestTest, ANewerRequestReplacesTheOlderWhoseCallbackIsDroppedUncalled) {
  ScreenshotRequests requests;
  auto first_alive = std::make_shared<int>(0);
  bool first_called = false;
  // The weak pointer is taken before the callback's capture moves the shared one away. From then
  // on the callback is the only owner, so the pointer expires exactly when the callback is
  // destroyed.
  std::weak_ptr<int> watch = first_alive;
  ASSERT_TRUE(requests
                  .insert(kd::app::Entity{3, 1}, {ScreenshotView::camera(),
                                                  ScreenshotCallback::make([owned = std::move(first_alive), &first_called](
                                                                               ScreenshotImage) { first_called = true; }),
                                                  {4, 4}})
                  .ok());
  // The same entity and generation as before, so this replaces the entry: size() stays 1 and the
  // stored size becomes 8 × 8.
  ASSERT_TRUE(requests.insert(kd::app::Entity{3, 1}, request_of({8, 8})).ok());
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_TRUE(watch.expired()) << "the replaced request's callback was kept";
  EXPECT_FALSE(first_called);
  auto taken = requests.take(kd::app::Entity{3, 1});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->size, (UVec2{8, 8}));
  EXPECT_FALSE(requests.take(kd::app::Entity{3, 0}).has_value()) << "another generation of the entity is another key";
  // The callback is one-shot.
  EXPECT_TRUE(bool(taken->callback->take()));
  EXPECT_FALSE(bool(taken->callback->take()));
}

TEST(ScreenshotTilesTest, TransferRowsArePaddedToAWhole256ByteBlockMore) {
  // Four bytes a pixel, cut down to whole 256-byte blocks, plus one block. Width 63 gives 252
  // bytes, no whole block, so 256; width 64 gives exactly one block, so 512 and not 256; width
  // 1366 gives 5464 bytes, 21 whole blocks, so 22 × 256 = 5632.
  const std::pair<uint32_t, uint64_t> cases[] = {{1, 256},    {63, 256},    {64, 512},    {65, 512},
                                                 {1024, 4352}, {1366, 5632}, {1920, 7936}, {3840, 15616}};
  for (auto [width, stride] : cases) EXPECT_EQ(transfer_row_stride(width), stride) << "width " << width;
}

// Where image pixel corner (c, r) of the final image lands in a tile's clip
// space, for a base matrix that is the identity (capture area = clip square).
Vec3 tile_clip(const Mat4& tile, double c, double r, uint32_t W, uint32_t H, double fx, double fy) {
  // Columns 0 to W go to -1 to 1, rows are flipped since image rows run down and clip y runs up.
  // Dividing by the share moves the bands outside the capture's square: with fy = 2/3 the top row
  // of the image lies at y = 1.5, above the captured area's edge at 1.
  return tile.transform_point({float((2 * c / W - 1) / fx), float((1 - 2 * r / H) / fy), 0});
}

TEST(ScreenshotTilesTest, EachTileShowsItsPartOfTheImageWithTheCaptureAspectKept) {
  struct Case {
    const char* name;
    uint32_t W, H, tw, th, x, y;
    float aspect;
    double fx, fy;  // the capture area's share of the image on each axis
  };
  // The shares follow from the two aspects. A capture of aspect 2 in a 200 × 150 image fills the
  // width and (4/3) / 2 = 2/3 of the height; one of aspect 0.5 fills the height and 0.5 / (4/3) =
  // 0.375 of the width.
  const Case cases[] = {
      {"aspect of the image", 200, 150, 64, 48, 128, 96, 200.0f / 150, 1, 1},
      {"first tile", 200, 150, 64, 48, 0, 0, 200.0f / 150, 1, 1},
      {"wider capture: bands above and below", 200, 150, 64, 48, 64, 48, 2.0f, 1, (200.0 / 150) / 2},
      {"narrower capture: bands left and right", 200, 150, 64, 48, 64, 48, 0.5f, 0.5 / (200.0 / 150), 1},
      {"large image, last row of tiles", 16384, 16384, 1000, 700, 16000, 16100, 1.0f, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat4 tile = tile_matrix(Mat4{}, c.aspect, c.W, c.H, c.tw, c.th, c.x, c.y);
    // The tile's top-left corner is the tile texture's (-1, 1); its bottom-right (x + tw, y + th) is (1, -1).
    const Vec3 tl = tile_clip(tile, c.x, c.y, c.W, c.H, c.fx, c.fy);
    // This corner may lie outside the image. In the last case it is (17000, 16800) in an image of
    // 16384 a side, and the tile must still map at full size, not be squeezed to the part that is
    // left.
    const Vec3 br = tile_clip(tile, double(c.x) + c.tw, double(c.y) + c.th, c.W, c.H, c.fx, c.fy);
    EXPECT_NEAR(tl.x, -1, 1e-3);
    EXPECT_NEAR(tl.y, 1, 1e-3);
    EXPECT_NEAR(br.x, 1, 1e-3);
    EXPECT_NEAR(br.y, -1, 1e-3);
  }
}

// Makes a read-back as the transfer would deliver it: th rows that start stride bytes apart, each
// with tw pixels of four bytes and then padding.
std::vector<std::byte> tile_bytes(uint32_t tw, uint32_t th, uint64_t stride, uint8_t seed) {
  std::vector<std::byte> b(stride * th, std::byte{0xEE});  // padding shows up if it is ever copied
  // Each byte is seed + 3x + 7y + channel, modulo 256, so a shift by one column, row or channel
  // changes the value. With seed 1, pixel (2, 1) starts with 1 + 6 + 7 = 14.
  for (uint32_t y = 0; y < th; ++y)
    for (uint32_t x = 0; x < tw; ++x)
      for (int k = 0; k < 4; ++k) b[y * stride + x * 4 + k] = std::byte(uint8_t(seed + x * 3 + y * 7 + k));
  return b;
}

TEST(ScreenshotAssemblyTest, TilesLandAtTheirPlaceWithoutPaddingOrAlpha) {
  // A 100 × 50 image from 64 × 48 tiles: two columns, two rows, three of them partial.
  const uint32_t W = 100, H = 50, tw = 64, th = 48;
  const uint64_t stride = transfer_row_stride(tw);
  auto assembly = ScreenshotAssembly::make(W, H);
  ASSERT_TRUE(assembly.ok());
  // The seeds tell the tiles apart: 1, 51, 101 and 151, row by row from the left. The formula in
  // expected relies on this order and on the step of 50.
  uint8_t seed = 1;
  for (uint32_t y = 0; y < H; y += th)
    for (uint32_t x = 0; x < W; x += tw) {
      const auto bytes = tile_bytes(tw, th, stride, seed);
      // Partial tiles are handed over at their full 64 × 48 size too, so cutting them at the image
      // edge is left to add_tile. The second column keeps 100 - 64 = 36 pixels of each row, the
      // second row of tiles 50 - 48 = 2 rows.
      ASSERT_TRUE(assembly->add_tile(bytes, stride, tw, th, x, y).ok());
      seed = uint8_t(seed + 50);
    }
  // finish is called on an rvalue and takes the pixels out of the assembly, so it comes after the
  // last tile and the assembly is not used again.
  const ScreenshotImage image = std::move(*assembly).finish();
  ASSERT_EQ(image.pixels->size(), size_t(W) * H * 3);
  EXPECT_EQ(image.width, W);
  EXPECT_EQ(image.height, H);
  // Computes a byte from its image position alone. Pixel (70, 49) lies in column 1, row 1, so its
  // seed is 1 + 50 × 3 = 151; inside the tile it is (6, 1), which gives 151 + 18 + 7 = 176 for the
  // first channel.
  auto expected = [&](uint32_t px, uint32_t py, int k) {
    const uint32_t col = px / tw, row = py / th;
    const uint8_t s = uint8_t(1 + 50 * (row * 2 + col));
    return uint8_t(s + (px - col * tw) * 3 + (py - row * th) * 7 + k);
  };
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ((*image.pixels)[(size_t(y) * W + x) * 3 + k], expected(x, y, k)) << x << "," << y << " channel " << k;
}

TEST(ScreenshotAssemblyTest, AReadBackShorterThanItsRowsIsRefused) {
  auto assembly = ScreenshotAssembly::make(64, 4);
  ASSERT_TRUE(assembly.ok());
  // 1536 bytes are too few even when the last row needs no padding: three full rows and 256 bytes
  // of pixels make 1792.
  const std::vector<std::byte> short_tile(512 * 3);  // 4 rows of 512 bytes expected
  auto copied = assembly->add_tile(short_tile, 512, 64, 4, 0, 0);
  ASSERT_FALSE(copied.ok());
  EXPECT_NE(copied.error().message.find("too short"), std::string::npos) << copied.error().message;
}

// Noise from a fixed seed: the same picture on every run, and one that hardly compresses, so its
// PNG is about as large as its pixels. The test with the file-size limit depends on that.
ScreenshotImage noise_image(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  auto px = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3);
  for (auto& b : *px) b = uint8_t(rng());
  return {px, w, h};
}

/// The PNG at `path` decoded to RGB; empty when it is not a PNG.
struct Decoded {
  // Zero sizes and no bytes are what decode_png returns on failure, so comparing with the expected
  // size also catches a file that could not be read.
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
// Uses libpng's simplified reading in two steps: the first reads the header and fills in the size,
// the second decodes into a buffer the caller provides.
Decoded decode_png(const fs::path& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  // The format has to be chosen before the buffer is made, because PNG_IMAGE_SIZE counts the
  // channels of the chosen format. It also makes libpng convert whatever the file holds to 8-bit
  // RGB.
  img.format = PNG_FORMAT_RGB;
  Decoded d{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  // A row stride of 0 means rows packed without gaps, the layout of ScreenshotImage's pixels, so
  // the two byte vectors can be compared directly.
  if (!png_image_finish_read(&img, nullptr, d.rgb.data(), 0, nullptr)) return {};
  return d;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no fixed order; sorting lets callers compare with a
  // written list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ScreenshotSaveTest, EveryNameGetsAPngAndNamesThatSayOtherwiseAreWarnedAbout) {
  kd_test::ScratchFolder dir;
  const ScreenshotImage image = noise_image(37, 21, 7);
  struct Case {
    const char* name;
    const char* warning;  // part of the warning; null: none
  };
  // Only the last extension counts, and its case does not matter: "report.v2.png" passes quietly
  // and "photo.JPEG" is reported as .jpeg. The name ".png" is warned about because std::filesystem
  // takes a name that only begins with a dot as having no extension.
  const Case cases[] = {
      {"shot.png", nullptr},
      {"SHOT.PNG", nullptr},
      {"Shot.Png", nullptr},
      {"moving.apng", nullptr},
      {"report.v2.png", nullptr},
      {"no extension", "unsupported file format, saving with PNG format instead"},
      {"notes.txt", "unsupported file format, saving with PNG format instead"},
      {".png", "unsupported file format"},
      {"photo.jpg", "ends in .jpg, but only PNG can be written"},
      {"photo.JPEG", "ends in .jpeg, but only PNG can be written"},
      {"scan.tiff", "ends in .tiff"},
      {"png.bmp", "ends in .bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    std::string logged;
    kd::log::capture_into(&logged);
    const ScreenshotSaveOutcome outcome = save_screenshot_image(image, path);
    kd::log::capture_into(nullptr);
    EXPECT_TRUE(outcome.saved) << outcome.message;
    // The path in the message is the one asked for, even when its ending does not fit the data;
    // the mismatch is told in the separate warning and the save still succeeds.
    EXPECT_EQ(outcome.message, "Screenshot saved to " + path.string());
    EXPECT_NE(logged.find("Screenshot saved to " + path.string()), std::string::npos) << logged;
    if (c.warning) {
      ASSERT_TRUE(outcome.warning.has_value());
      EXPECT_NE(outcome.warning->find(c.warning), std::string::npos) << *outcome.warning;
      EXPECT_NE(logged.find(c.warning), std::string::npos) << "the warning is logged: " << logged;
    } else {
      // The optional is read only when the check fails, which is just when it holds a value; gtest
      // does not evaluate the streamed part otherwise.
      EXPECT_FALSE(outcome.warning.has_value()) << *outcome.warning;
    }
    // The file under exactly that name holds the image as PNG.
    const Decoded d = decode_png(path);
    EXPECT_EQ(d.width, image.width);
    EXPECT_EQ(d.height, image.height);
    EXPECT_EQ(d.rgb, *image.pixels);
  }
  // No temporary file is left beside them.
  for (const std::string& name : folder_names(dir.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(ScreenshotSaveTest, ASaveThatFailsLeavesTheFileThatWasThere) {
  kd_test::ScratchFolder dir;
  const fs::path path = dir.path() / "page.png";
  {
    // The unnamed stream closes at the end of the statement, so the old content is on disk before
    // the child starts.
    std::ofstream(path, std::ios::binary) << "the picture the user had";
  }
  // A file-size limit makes the write fail half-way, as a full disk would; in
  // a child, so the limit stays there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG, the error whose text is looked for below.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // 256 × 256 × 3 = 196608 bytes of noise, far more than the 4096 the limit allows, so the write
    // cannot finish.
    const auto outcome = save_screenshot_image(noise_image(256, 256, 3), path);
    const bool reported = !outcome.saved && outcome.message.rfind("Failed to save screenshot: ", 0) == 0 &&
                          outcome.message.find("page.png") != std::string::npos &&
                          outcome.message.find("File too large") != std::string::npos;
    // A gtest failure recorded in the child would not reach the parent, so the exit status carries
    // the verdict. _exit skips destructors and exit handlers, which leaves the folder object and
    // the buffered test output to the parent.
    _exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False when a signal ended the child; only after a normal exit does the status hold an exit
  // code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed save was not reported as a failure";
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration; the empty braces
  // make the end-of-stream iterator.
  const std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "the picture the user had");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"page.png"}) << "a temporary file was left";
}

TEST(ScreenshotSaveTest, SavesThatCannotStartSayWhyAndWriteNothing) {
  kd_test::ScratchFolder dir;
  fs::create_directory(dir.path() / "folder.png");
  struct Case {
    const char* name;
    fs::path path;
    ScreenshotImage image;
    const char* reason;
  };
  // The last two images disagree with their own sizes. 0 × 4 needs no bytes but holds 3; 2 × 2
  // needs 2 × 2 × 3 = 12 but holds 10, and the message must name these counts.
  const Case cases[] = {
      {"missing folder", dir.path() / "gone" / "a.png", noise_image(4, 4, 1), "No such file or directory"},
      {"a folder in the way", dir.path() / "folder.png", noise_image(4, 4, 1), "is a folder"},
      {"empty image", dir.path() / "empty.png", ScreenshotImage{std::make_shared<std::vector<uint8_t>>(3), 0, 4}, "holds 3 bytes"},
      {"short image", dir.path() / "short.png", ScreenshotImage{std::make_shared<std::vector<uint8_t>>(10), 2, 2}, "not 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = save_screenshot_image(c.image, c.path);
    EXPECT_FALSE(outcome.saved);
    EXPECT_EQ(outcome.message.rfind("Failed to save screenshot: ", 0), 0u) << outcome.message;
    EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
  }
  // The folder made at the start is still the only entry, so no case left a partial file or
  // created the missing folder "gone".
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"folder.png"});
}

// A render that fails reaches the window as a failed save, and the save is
// no longer counted in flight.
TEST(ScreenshotSaveTest, AFailedRenderIsReportedAsAFailedSave) {
  kd_test::ScratchFolder dir;
  ScreenshotSavesInFlight in_flight;
  auto outcomes = std::make_shared<ScreenshotSaveOutcomes>();
  bool delivered = false;
  // The second function is the failure path. Making it already counts the save as in flight,
  // before anything is rendered.
  auto callback = ScreenshotCallback::make([&](ScreenshotImage) { delivered = true; },
                                           make_save_failure(dir.path() / "shot.png", in_flight, outcomes));
  EXPECT_EQ(in_flight.count(), 1u);
  EXPECT_TRUE(callback->pending());
  callback->fail(ScreenshotError{"Could not read the screenshot back: device lost"});
  EXPECT_FALSE(callback->pending());
  EXPECT_FALSE(bool(callback->take())) << "a failed request is never delivered";
  callback->fail(ScreenshotError{"again"});  // once only
  EXPECT_EQ(in_flight.count(), 0u);
  // Two calls of fail, one outcome: the second call found the callback already spent and added no
  // message.
  const auto got = outcomes->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].saved);
  EXPECT_EQ(got[0].message, "Failed to save screenshot: Could not read the screenshot back: device lost");
  EXPECT_FALSE(delivered);
  EXPECT_FALSE(fs::exists(dir.path() / "shot.png"));
}

// The save dialog answered by a stand-in zenity first on PATH: it is asked
// for the proposed name, its path gets ".png", and the image is written there.
TEST(ScreenshotSaveTest, ASaveThroughTheDialogProgramWritesTheChosenFile) {
  kd_test::ScratchFolder dir;
  const fs::path bin = dir.path() / "bin", out = dir.path() / "out";
  fs::create_directories(bin);
  fs::create_directories(out);
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing. The script writes its arguments to "asked" and then prints the
    // chosen path, which is how zenity answers.
    std::ofstream script(bin / "zenity");
    script << "#!/bin/sh\necho \"$@\" > " << (dir.path() / "asked").string() << "\necho " << (out / "chosen").string()
           << "\n";
  }
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved_path = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  utils::file_dialog::DialogPrograms programs;
  programs.use_portal = false;  // no session bus in the tests
  // A path at which nothing was created, so an installed kdialog cannot answer in place of the
  // script.
  programs.kdialog = (bin / "no-kdialog").string();
  utils::file_dialog::FileDialogSlot slot(kd::window::EventLoopProxy{}, utils::file_dialog::system_file_dialog(programs));
  slot.open([] { return screenshot_save_dialog_request(fs::path("/docs/report.final.pdf")); });
  utils::file_dialog::PollResult r;
  // Polls with a pause of 1 ms, at most 10000 times, so a dialog that never answers ends in a
  // failed check after ten seconds or a little more, not in a hang.
  for (int i = 0; i < 10000 && (r = slot.poll()).kind == utils::file_dialog::PollResult::Kind::Pending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::setenv("PATH", saved_path.c_str(), 1);
  // Checked only after PATH has been put back, since a failing ASSERT returns at once and later
  // tests in this process would inherit the changed PATH.
  ASSERT_EQ(r.kind, utils::file_dialog::PollResult::Kind::Chosen) << r.error;
  std::ifstream asked(dir.path() / "asked");
  const std::string args(std::istreambuf_iterator<char>(asked), {});
  EXPECT_NE(args.find("report.png"), std::string::npos) << args;

  const fs::path target = with_png_extension(r.path);
  EXPECT_EQ(target, out / "chosen.png");
  ScreenshotSavesInFlight in_flight;
  auto outcomes = std::make_shared<ScreenshotSaveOutcomes>();
  // The callback runs to its end within this statement, so the outcome can be taken on the next
  // line without waiting.
  make_save_callback(target, in_flight, outcomes)(noise_image(6, 4, 1));
  const auto got = outcomes->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].saved) << got[0].message;
  const auto png = decode_png(target);
  EXPECT_EQ(png.width, 6u);
  EXPECT_EQ(png.height, 4u);
}

TEST(ScreenshotSaveTest, TheSaveCallbackCountsItselfInFlightAndReportsItsOutcome) {
  kd_test::ScratchFolder dir;
  ScreenshotSavesInFlight in_flight;
  auto outcomes = std::make_shared<ScreenshotSaveOutcomes>();
  EXPECT_EQ(in_flight.count(), 0u);
  // With nothing in flight there is no notice at all, not one that says 0; the checks below cover
  // the plural and the singular wording.
  EXPECT_FALSE(saving_notice(in_flight.count()).has_value());
  auto one = make_save_callback(dir.path() / "one.jpg", in_flight, outcomes);
  auto two = make_save_callback(dir.path() / "two.png", in_flight, outcomes);
  EXPECT_EQ(in_flight.count(), 2u);
  EXPECT_EQ(saving_notice(in_flight.count()), "Saving 2 screenshots");
  one(noise_image(3, 3, 9));
  // Destroys the callback that has run. Together with the one still held, the count must now be 1,
  // so running and then destroying a callback may lower it only once.
  one = nullptr;
  EXPECT_EQ(saving_notice(in_flight.count()), "Saving 1 screenshot");
  two = nullptr;  // dropped uncalled: no longer in flight, nothing written
  EXPECT_EQ(in_flight.count(), 0u);
  const auto got = outcomes->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].saved);
  ASSERT_TRUE(got[0].warning.has_value()) << "the user is told a .jpg name holds PNG data";
  EXPECT_EQ(decode_png(dir.path() / "one.jpg").width, 3u);
  EXPECT_FALSE(fs::exists(dir.path() / "two.png"));
  // take empties the list, so an outcome is shown to the user once.
  EXPECT_TRUE(outcomes->take().empty());
}

TEST(ScreenshotDialogTest, TheDialogProposesAPngNameAndAnswersWithoutExtensionGetOne) {
  using utils::file_dialog::DialogKind;
  // The proposed name ends at the first dot, not the last: "report.final.pdf" becomes
  // "report.png". A name that begins with a dot has nothing before it and gets the same fallback
  // as no document at all.
  const std::pair<std::optional<fs::path>, std::string> proposals[] = {
      {fs::path("/docs/report.final.pdf"), "report.png"},
      {fs::path("/docs/notes"), "notes.png"},
      {fs::path("/docs/.hidden.pdf"), "Screenshot.png"},
      {std::nullopt, "Screenshot.png"},
  };
  for (const auto& [doc, name] : proposals) {
    const auto r = screenshot_save_dialog_request(doc);
    EXPECT_EQ(r.kind, DialogKind::SaveFile);
    EXPECT_EQ(r.file_name, name);
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, "Image");
    EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"png"});
  }
  // The extension is added only where std::filesystem finds none. "v1.2/shot" gets one, as the dot
  // belongs to the folder, and so does ".shot"; "shot." stays as it is, because its extension is
  // the single dot.
  const std::pair<fs::path, fs::path> answers[] = {
      {"/tmp/shot", "/tmp/shot.png"},          {"/tmp/shot.png", "/tmp/shot.png"},
      {"/tmp/shot.jpg", "/tmp/shot.jpg"},      {"/tmp/.shot", "/tmp/.shot.png"},
      {"/tmp/v1.2/shot", "/tmp/v1.2/shot.png"}, {"/tmp/shot.", "/tmp/shot."},
  };
  for (const auto& [chosen, saved] : answers) EXPECT_EQ(with_png_extension(chosen), saved) << chosen;
}

// The dialog asked about the name as typed; a file of the name with ".png"
// added was never asked about, so it is never replaced without asking again.
TEST(ScreenshotDialogTest, AnAddedExtensionThatNamesAFileAsksAgainForThatName) {
  kd_test::ScratchFolder dir;
  kd_test::write_file(dir / "keep.png", "the user's picture");
  kd_test::write_file(dir / "plain", "a file without extension");
  // The link points to a file that does not exist. A check that follows links would report nothing
  // there, yet the name is taken.
  fs::create_symlink(dir / "nowhere.png", dir / "link.png");
  const struct {
    const char* typed;
    const char* saved;
    bool ask_again;
  } cases[] = {
      {"keep", "keep.png", true},       // the fault: keep.png replaced unasked
      {"link", "link.png", true},       // a link counts as a file there
      {"keep.png", "keep.png", false},  // the dialog asked about this very name
      {"new", "new.png", false},
      {"plain", "plain.png", false},    // "plain" was asked about; plain.png is new
      {"photo.jpg", "photo.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const ScreenshotDestination d = screenshot_destination(dir / c.typed);
    EXPECT_EQ(d.path, dir / c.saved);
    EXPECT_EQ(d.ask_again, c.ask_again);
    if (!d.ask_again) continue;
    const auto again = screenshot_ask_again_request(d.path);
    EXPECT_EQ(again.kind, utils::file_dialog::DialogKind::SaveFile);
    // The second dialog opens in the same folder with the full final name, so its own question
    // about overwriting is about the file that would really be replaced.
    EXPECT_EQ(again.folder, dir.path());
    EXPECT_EQ(again.file_name, c.saved);
    // Shown by the dialog programs so that they ask before replacing it.
    const auto zenity = utils::file_dialog::zenity_arguments(again, "zenity");
    EXPECT_NE(std::find(zenity.begin(), zenity.end(), "--confirm-overwrite"), zenity.end());
    EXPECT_NE(std::find(zenity.begin(), zenity.end(), "--filename=" + (dir / c.saved).string()), zenity.end());
  }
  // Working out the destination and the second request must not touch the file itself.
  EXPECT_EQ(kd_test::read_file(dir / "keep.png"), "the user's picture");
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render::screenshot
