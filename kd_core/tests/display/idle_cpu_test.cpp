// An idle window costs no processor time, whatever has the keyboard focus: a
// text field with its blinking cursor wakes the program for the blink alone,
// and a window that waits for the user's answer wakes it for nothing. The
// program runs as a user starts it; its CPU time is read from /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kd_testing/pdf_writer.hpp"
#include "support/scratch_folder.hpp"
// Last: Xlib's macros.
#include "program_window.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// User and system time the process has used, in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

struct Case {
  const char* name;
  std::string document;
  std::vector<std::string> keys;  // typed once the window is up
};

TEST(IdleCpu, AFocusedFieldOrAWaitingDialogCostsNoMoreThanTheBlink) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs a display";
  ASSERT_TRUE(kd_test::output_of({"xdotool", "version"})) << "xdotool is needed";
  kd_test::ScratchFolder work;
  kd_testing::PdfWriter w;
  for (int i = 0; i < 3; ++i)
    w.add_page({400, 300, kd_testing::content::text(20, 250, 12, kd_testing::winansi("an idle page")), {}});
  const std::string pdf = w.build();
  ASSERT_TRUE(kd_testing::write_file(work / "doc.pdf", pdf));
  ASSERT_TRUE(kd_testing::write_file(work / "locked.pdf", kd_testing::encrypt_pdf(pdf, "user", "owner")));
  ASSERT_TRUE(kd_testing::write_file(work / "broken.pdf", "%PDF-1.7\nnot a document at all\n"));

  const Case cases[] = {
      {"nothing focused", "doc.pdf", {}},
      {"the Find query", "doc.pdf", {"ctrl+f"}},
      {"the page field being typed", "doc.pdf", {"ctrl+g", "2"}},
      {"the password prompt", "locked.pdf", {}},
      {"the error window", "broken.pdf", {}},
  };
  std::optional<double> idle;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = work / ("data-" + std::to_string(n++));
    fs::create_directories(data);
    kd_test::ProgramWindow program({KD_KELVADON_EXE, (work / c.document).string()}, data, display);
    ASSERT_TRUE(program.found());
    // The fonts of every script are rasterised for seconds after the start.
    const fs::path log = data / "Kelvadon/Log.txt";
    ASSERT_TRUE(kd_test::poll_until(std::chrono::steady_clock::now() + 120s, [&] {
      return kd_test::read_file(log).find("the whole UI font atlas is in") != std::string::npos;
    })) << kd_test::read_file(log);
    ASSERT_TRUE(program.wait_for_settled(60s, [](const auto&) { return true; }));
    for (const std::string& k : c.keys) {
      ASSERT_TRUE(program.key(k));
      std::this_thread::sleep_for(100ms);
    }
    // Whatever the keys started has ended: what follows is the idle window.
    std::this_thread::sleep_for(1500ms);
    const auto before = cpu_seconds(program.pid());
    std::this_thread::sleep_for(3s);
    const auto after = cpu_seconds(program.pid());
    ASSERT_TRUE(before && after);
    const double used = *after - *before;
    // What one frame of this window costs: ten pointer motions, a frame each.
    const std::string id = std::to_string(program.window());
    ASSERT_TRUE(kd_test::output_of({"xdotool", "mousemove", "--window", id, "60", "60"}));
    std::this_thread::sleep_for(500ms);
    const auto moved_from = cpu_seconds(program.pid());
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(kd_test::output_of({"xdotool", "mousemove_relative", "--", i % 2 ? "-1" : "1", "0"}));
      std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(300ms);
    const auto moved_to = cpu_seconds(program.pid());
    ASSERT_TRUE(moved_from && moved_to);
    const double frame = (*moved_to - *moved_from) / 10.0;
    std::printf("idle CPU with %s: %.3f s in 3 s (a frame: %.3f s)\n", c.name, used, frame);
    if (!idle) {
      idle = used;
      continue;
    }
    // A cursor shows and hides every 0.4 and 0.8 s: five frames in 3 s, with
    // as many again for the measure's edges and frames dearer than a
    // pointer's on a loaded machine. A window that redraws without pause
    // draws about 150 frames in that time, far past this bound.
    EXPECT_LE(used, *idle + 12 * frame + 0.05) << "nothing focused took " << *idle << " s";
  }
}

}  // namespace
