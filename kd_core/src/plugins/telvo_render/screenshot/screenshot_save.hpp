#pragma once
// Writing a finished screenshot to the file the user chose.
//
// Only PNG is written, whatever the name says: "shot.png" silently,
// "shot.jpg" or "shot" with a warning that the file holds PNG data. The image
// goes to a new temporary file in the same folder, is flushed to the disk and
// then renamed over the target, so a failed save leaves whatever was there
// before and two saves to one name never mix their bytes.
//
//   auto outcome = save_screenshot_image(image, "/home/u/page.jpg");
//   // outcome.saved, outcome.warning = "… saved as PNG …", outcome.message for the user
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kd/result.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"

namespace kd_core::plugins::telvo_render::screenshot {

/// How a file name's extension is treated.
enum class ScreenshotFileKind : uint8_t {
  Png,               ///< png or apng, any letter case
  UnknownExtension,  ///< no extension, or one no image format uses: written as PNG after a warning
  OtherImageFormat,  ///< another image format's extension (jpg, bmp, …): written as PNG after a warning
};

/// The kind of a path's extension (the text after the last dot of its last
/// component; ".name" and ".." have none).
ScreenshotFileKind screenshot_file_kind(const std::filesystem::path& path);

/// The warning logged before a PNG is written under a name that is not .png; none for .png.
std::optional<std::string> screenshot_extension_warning(const std::filesystem::path& path);

/// What became of one save, for the log and for the user.
struct ScreenshotSaveOutcome {
  bool saved = false;
  std::filesystem::path path;
  std::optional<std::string> warning;  ///< the name does not say PNG
  std::string message;                 ///< "Screenshot saved to …" or "Failed to save screenshot: …"
};

/// Writes `image` as PNG to `path` through a temporary file beside it (see the
/// file comment) and logs the outcome. An image whose byte count is not
/// width × height × 3 is refused.
ScreenshotSaveOutcome save_screenshot_image(const ScreenshotImage& image, const std::filesystem::path& path);

/// The outcomes of finished saves, for the screenshot window to show (shared
/// with the pool workers that save).
class ScreenshotSaveOutcomes {
 public:
  void push(ScreenshotSaveOutcome outcome);
  /// Everything pushed since the last call.
  std::vector<ScreenshotSaveOutcome> take();

 private:
  std::mutex mutex_;  // guards `outcomes_`
  std::vector<ScreenshotSaveOutcome> outcomes_;
};

/// Counts the saves under way: every save callback holds one reference.
struct ScreenshotSavesInFlight {
  std::shared_ptr<const int> token = std::make_shared<const int>(0);
  /// Saves holding a reference now (the holder's own reference not counted).
  std::size_t count() const {
    const long n = token.use_count();
    return n > 1 ? std::size_t(n - 1) : 0;
  }
};

/// The callback of a request saved under `path`: it holds a share of
/// `in_flight` until it ends (or is dropped uncalled) and pushes its outcome.
ScreenshotCallback::Function make_save_callback(std::filesystem::path path, const ScreenshotSavesInFlight& in_flight,
                                                std::shared_ptr<ScreenshotSaveOutcomes> outcomes);

/// The failure function of the same request: a render that failed is pushed
/// as a failed save of `path` (the share of `in_flight` is held until then).
ScreenshotCallback::Failure make_save_failure(std::filesystem::path path, const ScreenshotSavesInFlight& in_flight,
                                              std::shared_ptr<ScreenshotSaveOutcomes> outcomes);

/// The notice shown while saves are under way ("Saving 1 screenshot",
/// "Saving 3 screenshots"); none when nothing is saved.
std::optional<std::string> saving_notice(std::size_t in_flight);

}  // namespace kd_core::plugins::telvo_render::screenshot
