#pragma once
// Request resources: every user intent is posted as an `Action<Kind>` by input
// or UI systems and taken by the one consumer of that kind. Requests never
// queue; the last `set` before the consumer runs wins.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kd_core::utils {

/// A kind without fields: its request is a single flag.
template <class T>
concept FlagKind = std::is_empty_v<T>;

/// At most one pending request of kind T.
template <class T>
class Action {
 public:
  Action() = default;

  /// Makes `value` the pending request, dropping any older one.
  void set(T value) { pending_.emplace(std::move(value)); }

  /// Returns the pending request, if any, and leaves the resource empty.
  std::optional<T> take() {
    std::optional<T> out = std::move(pending_);
    pending_.reset();
    return out;
  }

  bool is_pending() const { return pending_.has_value(); }

 private:
  std::optional<T> pending_;
};

/// Flag kinds: `set()` raises the flag, `take()` says whether it was raised.
template <FlagKind T>
class Action<T> {
 public:
  Action() = default;

  void set() { pending_ = true; }
  void set(T) { pending_ = true; }

  bool take() { return std::exchange(pending_, false); }

  bool is_pending() const { return pending_; }

 private:
  bool pending_ = false;
};

/// A destination kind inside a document, as link targets carry it.
enum class LinkTargetKind : uint32_t { Fit = 0, FitR = 1, FitH = 2, FitV = 3, Xyz = 4 };

/// When a fitted rectangle is centred on one axis; the settings name it too.
enum class FindMatchCentering : uint8_t { Always, WhenHidden, Never };

/// Two 32-bit floats (a translation or a point).
struct Vec2f {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const Vec2f&, const Vec2f&) = default;
};

// -- window --
struct ToggleFullscreen {};

// -- settings --
struct SaveAppSettings {};

// -- document loading --
/// Opens the document at this path.
struct LoadDocument {
  std::filesystem::path path;
};
struct PickDocument {};

// -- camera --
/// A translation in world units.
struct MoveCamera {
  Vec2f delta;
};
/// A drag delta in logical window pixels.
struct ScreenMoveCamera {
  Vec2f delta;
};
/// A relative turn in radians, snapped to `snap` when given.
struct RotateCamera {
  std::optional<float> snap;
  float delta = 0.0f;
};
/// The previous and the current cursor position in logical pixels.
struct ScreenRotateCamera {
  Vec2f from;
  Vec2f to;
};
/// An absolute camera angle in radians.
struct SetCameraRotation {
  float angle = 0.0f;
};
/// A zoom factor about the view centre.
struct ZoomCamera {
  float factor = 1.0f;
};
/// A zoom factor about a cursor position in logical pixels.
struct ScreenZoomCamera {
  Vec2f position;
  float factor = 1.0f;
};
/// An absolute zoom level.
struct SetCameraZoom {
  float zoom = 1.0f;
};
struct CenterHorizontally {};
struct CenterVertically {};
struct FitPage {};
struct FillPage {};
/// Brings a world rectangle (min x, min y, max x, max y) into view.
struct FitRect {
  std::array<float, 4> rect{};
  float margin = 0.0f;
  FindMatchCentering horizontal_centering = FindMatchCentering::Always;
  FindMatchCentering vertical_centering = FindMatchCentering::Always;
  bool maintain_rotation = false;
  bool maintain_zoom = false;
};
/// Shows a link destination of the document.
struct FitLinkTarget {
  uint64_t page = 0;
  LinkTargetKind kind = LinkTargetKind::Fit;
  std::array<float, 4> values{};
};
struct ToggleDarkMode {};

// -- location history --
struct SavePageLocationInHistory {};
struct JumpBackward {};
struct JumpForward {};

// -- mouse --
struct CycleMouseMode {};

// -- text selection --
struct SelectAllText {};
struct CopySelectedText {};

// -- UI --
struct ToggleToolbar {};
struct ToggleSettings {};
struct ToggleOutline {};
struct ToggleLayers {};
struct ToggleRenderStats {};
struct ShowFind {};
struct ShowScreenshot {};
struct JumpToPage {};
/// Offers a link's text for copying in a menu at the pointer.
struct ShowCopyLinkContextMenu {
  std::string text;
};

}  // namespace kd_core::utils
