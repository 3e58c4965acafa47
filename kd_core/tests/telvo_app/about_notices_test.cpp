// The About panel's notices as the build made them from what it links.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "plugins/telvo_app/ui/about_panel.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

TEST(AboutNotices, NameThePackagesTheProgramLinksWithCrLfLineEnds) {
  struct Text {
    const char* what;
    std::string_view text;
    std::vector<std::string_view> holds;
  } texts[] = {
      {"used", third_party_used_notice(), {"libmupdf-dev 1.21.1", "libsdl2-2.0-0 ", "libstdc++6 ", "fonts-noto-core ",
                                           "libtomlplusplus-dev ", "@phosphor-icons/web 2.1.2 (npm)"}},
      {"licenses", third_party_licenses_notice(), {"GNU AFFERO GENERAL PUBLIC LICENSE", "Artifex", "Phosphor Icons"}},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.what);
    ASSERT_GT(t.text.size(), 1000u);
    // The program's own licence and the source offer first.
    EXPECT_EQ(t.text.substr(0, 16), "Kelvadon 1.0.0\r\n");
    EXPECT_NE(t.text.find("AGPL-3.0-or-later"), std::string_view::npos);
    EXPECT_LT(t.text.find("Source offer:"), t.text.find("\r\n\r\nlib"));
    for (std::string_view h : t.holds) EXPECT_NE(t.text.find(h), std::string_view::npos) << h;
    size_t bare = 0;
    for (size_t i = 0; i < t.text.size(); ++i) bare += t.text[i] == '\n' && (i == 0 || t.text[i - 1] != '\r');
    EXPECT_EQ(bare, 0u) << "every line ends in CR LF";
  }
  // Each copyright file once: MuPDF's licence text appears in one section.
  const std::string_view l = third_party_licenses_notice();
  EXPECT_EQ(l.find("======== libmupdf-dev"), l.rfind("======== libmupdf-dev"));
}

// A link row without an address shows a dash and no link; with one, the
// target is the shown text behind its scheme.
TEST(AboutNotices, LinkRowsTakeTheirAddressesFromTheBuild) {
  for (const AboutLink& link : {about_website(), about_documentation(), about_contact()}) {
    SCOPED_TRACE(std::string(link.label));
    if (link.shown.empty()) {
      EXPECT_TRUE(link.target.empty());
    } else {
      const std::string scheme = link.label == "Contact" ? "mailto:" : "https://";
      EXPECT_EQ(std::string(link.target), scheme + std::string(link.shown));
    }
  }
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app::ui
