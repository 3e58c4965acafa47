/*
 * Holds the tables behind the settings enumerations, each indexed by the enumerator's numeric
 * value. The variant_names overloads use only the type of their argument, which lets the templates
 * variant_name and variant_from_name pick the right table.
 */
#include "plugins/telvo_app/settings/settings_values.hpp"

namespace kd_core::plugins::telvo_app::settings {
namespace {

// Must keep the order of UiScaling, as must kUiScaleFactors: X150 has value 2, so index 2 holds
// "X150" here and 1.50f there.
constexpr std::array<std::string_view, 13> kUiScalingNames = {
    "X100", "X125", "X150", "X175", "X200", "X225", "X250", "X275", "X300", "X325", "X350", "X375", "X400"};
constexpr std::array<std::string_view, 2> kMouseModeNames = {"Select", "Pan"};
constexpr std::array<std::string_view, 3> kFindMatchCenteringNames = {"Always", "WhenHidden", "Never"};
constexpr std::array<std::string_view, 5> kTransparencyModeNames = {"Off", "ImagesOnly", "GeometryOnly",
                                                                    "ImagesAndGeometry", "Full"};
constexpr std::array<float, 13> kUiScaleFactors = {1.00f, 1.25f, 1.50f, 1.75f, 2.00f, 2.25f, 2.50f,
                                                   2.75f, 3.00f, 3.25f, 3.50f, 3.75f, 4.00f};

}  // namespace

std::span<const std::string_view> variant_names(UiScaling) { return kUiScalingNames; }
std::span<const std::string_view> variant_names(MouseMode) { return kMouseModeNames; }
std::span<const std::string_view> variant_names(FindMatchCentering) { return kFindMatchCenteringNames; }
std::span<const std::string_view> variant_names(TransparencyMode) { return kTransparencyModeNames; }

// The index is unchecked, so scaling must be a declared enumerator, 0 to 12.
float scale_factor(UiScaling scaling) { return kUiScaleFactors[static_cast<size_t>(scaling)]; }

}  // namespace kd_core::plugins::telvo_app::settings
