#pragma once
// The colour records and the enumerations of the settings, with the names that
// are their text form in "Settings.toml".
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::settings {

/// An sRGB colour, one byte a component.
struct Srgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const Srgb&) const = default;
};

/// An sRGB colour with alpha, one byte a component.
struct Srgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;
  bool operator==(const Srgba&) const = default;
};

/// Scale of the user interface, 100 % to 400 % in steps of 25 %.
enum class UiScaling : uint8_t { X100, X125, X150, X175, X200, X225, X250, X275, X300, X325, X350, X375, X400 };

/// What a left drag in the document does.
enum class MouseMode : uint8_t { Select, Pan };

/// When selecting a Find match moves the view to centre it.
using FindMatchCentering = utils::FindMatchCentering;

/// Which transparent graphics keep their transparency; the rest are drawn opaque.
enum class TransparencyMode : uint8_t { Off, ImagesOnly, GeometryOnly, ImagesAndGeometry, Full };

/// The variant names of each enumeration, in declaration order.
std::span<const std::string_view> variant_names(UiScaling);
std::span<const std::string_view> variant_names(MouseMode);
std::span<const std::string_view> variant_names(FindMatchCentering);
std::span<const std::string_view> variant_names(TransparencyMode);

/// The name of a variant ("X100", "Select", ...).
template <class E>
std::string_view variant_name(E value) {
  return variant_names(E{})[static_cast<size_t>(value)];
}

/// The variant of that exact name (case-sensitive, no trimming).
template <class E>
std::optional<E> variant_from_name(std::string_view name) {
  auto names = variant_names(E{});
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

/// The user-interface scale factor: 1.00 for X100 up to 4.00 for X400.
float scale_factor(UiScaling scaling);

}  // namespace kd_core::plugins::telvo_app::settings
