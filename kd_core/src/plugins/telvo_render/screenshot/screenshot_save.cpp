/*
 * Turns a finished RGB image into a PNG file and reports how that went. A save checks the byte
 * count, works out a warning from the name's extension, encodes into a temporary file and renames
 * it over the target; the result is logged and returned as an outcome. The callbacks wrap this for
 * a screenshot request and push outcomes into a mutex-guarded list that another thread can empty.
 * Encoder errors leave libpng by longjmp, which limits what the encoding frames may hold.
 */
#include "plugins/telvo_render/screenshot/screenshot_save.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>

#include "kd/log.hpp"

namespace kd_core::plugins::telvo_render::screenshot {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_render::screenshot"};

constexpr const char* UnsupportedWarning = "Screenshot had unsupported file format, saving with PNG format instead";

/// Extensions of image formats other than PNG (lower case).
constexpr std::array<const char*, 21> OtherImageExtensions = {
    "jpg", "jpeg", "jfif", "gif", "webp", "tif", "tiff", "tga", "dds", "bmp", "ico",
    "hdr", "exr",  "pbm",  "pam", "ppm",  "pgm", "ff",   "avif", "qoi", "pcx"};

// Gives the lower-cased text after the last dot: "a.b.PNG" yields "png", ".png" yields nothing
// because its dot comes first, and "shot." yields an empty string, which later counts as an
// unknown extension. Only ASCII letters are lowered, whatever the locale.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

std::string errno_text(int e) { return std::strerror(e); }

// Registered as libpng's error pointer, and also the way the write and flush functions reach the
// file. It has to stay free of destructors, since longjmp passes over the frames that use it.
struct PngErrorSink {
  char message[256];
  FILE* file;
};

// Writes through stdio so a failed write reports the system's reason.
void on_png_write(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  // png_error does not return: it enters on_png_error, which stores the text and jumps back into
  // encode_png.
  if (std::fwrite(data, 1, length, sink->file) != length) png_error(png, std::strerror(errno));
}
void on_png_flush(png_structp png) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  if (std::fflush(sink->file) != 0) png_error(png, std::strerror(errno));
}

void on_png_error(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  // Copied before the jump so the caller can read the reason; text beyond 255 characters is cut.
  std::snprintf(sink->message, sizeof sink->message, "%s", text ? text : "PNG encoder error");
  std::longjmp(png_jmpbuf(png), 1);
}
// Without a handler of its own, libpng would print warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing in this frame has a destructor.
bool encode_png(const uint8_t* rgb, uint32_t w, uint32_t h, PngErrorSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(sink->message, sizeof sink->message, "no memory for the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // The jump target is set only once `info` exists. A libpng error returns here with a nonzero
  // value and shares the cleanup below; `png` and `info` are not changed after setjmp, so both
  // still hold their values then.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (info == nullptr) std::snprintf(sink->message, sizeof sink->message, "no memory for the PNG encoder");
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, nullptr, on_png_write, on_png_flush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The offset is computed in 64 bits because row × w × 3 can pass 2^32 for a large image.
  for (uint32_t row = 0; row < h; ++row) png_write_row(png, rgb + uint64_t(row) * w * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

/// A new file beside `target` that no one else has open (exclusive create).
std::optional<std::filesystem::path> create_temporary(const std::filesystem::path& target, int* fd, int* error) {
  // The temporary file must share the target's folder, as rename cannot move a file to another
  // file system.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path tmp =
        dir / fmt::format(".{}.{:016x}.tmp", target.filename().string(), uint64_t(rng()));
    const int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f >= 0) {
      *fd = f;
      return tmp;
    }
    // Only a name collision is worth another random name; an error such as a missing folder or a
    // denied permission would just repeat.
    if (errno != EEXIST) break;
  }
  *error = errno;
  return std::nullopt;
}

/// Writes the PNG to a temporary file, syncs it and renames it over `path`.
kd::Status<std::string> write_png_file(const ScreenshotImage& image, const std::filesystem::path& path) {
  // Runs in a fixed order: encode, flush stdio, fsync, close, rename. The target name changes
  // hands only after the data has been synced, and the first failure stops the later steps and
  // supplies the message.
  if (path.empty() || !path.has_filename()) return kd::Err(std::string("the file name is empty"));
  std::error_code ec;
  // The error code is ignored on purpose of the flow: a target that does not exist yet simply is
  // no folder.
  if (std::filesystem::is_directory(path, ec)) return kd::Err(fmt::format("{} is a folder", path.string()));
  int fd = -1, error = 0;
  const auto tmp = create_temporary(path, &fd, &error);
  if (!tmp) return kd::Err(fmt::format("{}: {}", path.string(), errno_text(error)));
  FILE* file = ::fdopen(fd, "wb");
  // Until fdopen succeeds the descriptor belongs to this function, so it is closed by hand;
  // afterwards fclose closes it.
  if (file == nullptr) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp->c_str());
    return kd::Err(fmt::format("{}: {}", tmp->string(), errno_text(e)));
  }
  // Has to come before the first write to the stream.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  PngErrorSink sink{};
  sink.file = file;
  bool ok = encode_png(image.pixels->data(), image.width, image.height, &sink);
  std::string why = ok ? std::string() : std::string(sink.message);
  if (ok && std::fflush(file) != 0) ok = false, why = errno_text(errno);
  if (ok && ::fsync(::fileno(file)) != 0) ok = false, why = errno_text(errno);
  // fclose stands first in the condition so the file is closed even after an earlier failure; its
  // own error counts only if nothing failed before.
  if (std::fclose(file) != 0 && ok) ok = false, why = errno_text(errno);
  if (ok && std::rename(tmp->c_str(), path.c_str()) != 0) ok = false, why = errno_text(errno);
  if (!ok) {
    ::unlink(tmp->c_str());  // whatever stood at `path` is untouched
    return kd::Err(fmt::format("{}: {}", path.string(), why));
  }
  // The rename itself reaches the disk with the folder.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Done on a best-effort basis: the new file is already in place, so a failure here does not turn
  // the save into an error.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return kd::Unit{};
}

}  // namespace

ScreenshotFileKind screenshot_file_kind(const std::filesystem::path& path) {
  const auto ext = extension_of(path);
  if (!ext) return ScreenshotFileKind::UnknownExtension;
  if (*ext == "png" || *ext == "apng") return ScreenshotFileKind::Png;
  for (const char* other : OtherImageExtensions)
    if (*ext == other) return ScreenshotFileKind::OtherImageFormat;
  return ScreenshotFileKind::UnknownExtension;
}

std::optional<std::string> screenshot_extension_warning(const std::filesystem::path& path) {
  switch (screenshot_file_kind(path)) {
    case ScreenshotFileKind::Png:
      return std::nullopt;
    case ScreenshotFileKind::UnknownExtension:
      return std::string(UnsupportedWarning);
    case ScreenshotFileKind::OtherImageFormat:
      // The extension can be dereferenced because this kind is returned only when one was found.
      // It appears in lower case: "page.JPG" is reported as .jpg.
      return fmt::format("Screenshot file name ends in .{}, but only PNG can be written: saving with PNG format instead",
                         *extension_of(path));
  }
  return std::nullopt;
}

ScreenshotSaveOutcome save_screenshot_image(const ScreenshotImage& image, const std::filesystem::path& path) {
  ScreenshotSaveOutcome out;
  out.path = path;
  // For 2 × 2 pixels this is 12 bytes. The encoder reads rows by width and height alone, so a
  // shorter buffer would be read past its end.
  const uint64_t expected = uint64_t(image.width) * image.height * 3;
  if (!image.pixels || image.width == 0 || image.height == 0 || image.pixels->size() != expected) {
    out.message = fmt::format("Failed to save screenshot: the image of {} × {} pixels holds {} bytes, not {}",
                              image.width, image.height, image.pixels ? image.pixels->size() : 0, expected);
    log.error("{}", out.message);
    return out;
  }
  out.warning = screenshot_extension_warning(path);
  // The warning does not stop the save and stays in the outcome even if writing then fails.
  if (out.warning) log.warn("{}", *out.warning);
  if (auto written = write_png_file(image, path); !written) {
    out.message = "Failed to save screenshot: " + written.error();
    log.error("{}", out.message);
    return out;
  }
  out.saved = true;
  out.message = "Screenshot saved to " + path.string();
  log.info("{}", out.message);
  return out;
}

void ScreenshotSaveOutcomes::push(ScreenshotSaveOutcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

// Leaves an empty list behind, so an outcome is delivered once, in the order of the pushes.
std::vector<ScreenshotSaveOutcome> ScreenshotSaveOutcomes::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(outcomes_, {});
}

ScreenshotCallback::Function make_save_callback(std::filesystem::path path, const ScreenshotSavesInFlight& in_flight,
                                                std::shared_ptr<ScreenshotSaveOutcomes> outcomes) {
  // `share` looks unused but must stay: holding the token keeps its use count raised for as long
  // as the closure lives, which includes the whole save and the push. A null `outcomes` is
  // allowed; the result is then only logged.
  return [path = std::move(path), share = in_flight.token, outcomes = std::move(outcomes)](ScreenshotImage image) {
    auto outcome = save_screenshot_image(image, path);
    if (outcomes) outcomes->push(std::move(outcome));
  };
}

// Touches no file and logs nothing itself; `saved` keeps its default of false, and with null
// `outcomes` the error goes no further.
ScreenshotCallback::Failure make_save_failure(std::filesystem::path path, const ScreenshotSavesInFlight& in_flight,
                                              std::shared_ptr<ScreenshotSaveOutcomes> outcomes) {
  return [path = std::move(path), share = in_flight.token, outcomes = std::move(outcomes)](ScreenshotError error) {
    ScreenshotSaveOutcome outcome;
    outcome.path = path;
    outcome.message = "Failed to save screenshot: " + error.message;
    if (outcomes) outcomes->push(std::move(outcome));
  };
}

std::optional<std::string> saving_notice(std::size_t n) {
  if (n == 0) return std::nullopt;
  if (n == 1) return std::string("Saving 1 screenshot");
  return fmt::format("Saving {} screenshots", n);
}

}  // namespace kd_core::plugins::telvo_render::screenshot
