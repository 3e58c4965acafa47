#pragma once
// The About panel: the version, the build date, the help links and the
// notices of the software this build links and embeds.
#include <string_view>

namespace kd_core::plugins::telvo_app::ui {

/// The two notice texts made at build time (CR LF line ends).
std::string_view third_party_used_notice();
std::string_view third_party_licenses_notice();

/// One link row's shown text and target; an empty address shows "—" and no link.
struct AboutLink {
  std::string_view label;
  std::string_view shown;
  std::string_view target;
};

/// The Website, Documentation and Contact rows as this build was configured.
AboutLink about_website();
AboutLink about_documentation();
AboutLink about_contact();

/// The panel's contents inside the current window; may clear `show`.
void about_panel_contents(bool& show);

}  // namespace kd_core::plugins::telvo_app::ui
