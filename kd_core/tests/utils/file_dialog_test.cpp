// The file dialog: the argument vectors of the dialog programs, their answers
// through real child processes (small scripts standing where the programs
// would be), the portal's file URIs, and the slot's one-answer contract.
#include "utils/file_dialog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "kd/log.hpp"
#include "support/scratch_folder.hpp"

namespace fs = std::filesystem;
using namespace kd_core::utils::file_dialog;

namespace {

// Follows a dialog request from its parts to its final answer. The first tests check the pure
// steps: filters become patterns, a DialogRequest becomes an argument vector, a URI becomes a
// path. The fixture tests then start scripts through run_program and run_system_dialog, where exit
// status and output decide the DialogAnswer. The last ones go through FileDialogSlot, whose open()
// starts a dialog and whose poll() hands the answer over once as a PollResult. open_request()
// supplies the shared request, with mixed-case extensions and no title, folder or file name.
DialogRequest open_request() {
  DialogRequest r;
  r.filters = {{"All files", {"*"}}, {"Document", {"pdf", "xps"}}, {"Image", {"jpg", "TIF"}}};
  return r;
}

// Each extension yields its lower-case pattern and then its upper-case one, whatever case it was
// given in: "TIFF" becomes *.tiff and *.TIFF. A bare "*" stays a single pattern, since "*.*" would
// miss names without a dot.
TEST(FileDialogArguments, FiltersListBothLetterCases) {
  struct Case {
    FileFilter filter;
    std::vector<std::string> patterns;
  } cases[] = {
      {{"All files", {"*"}}, {"*"}},
      {{"Document", {"pdf", "epub"}}, {"*.pdf", "*.PDF", "*.epub", "*.EPUB"}},
      {{"Image", {"TIFF", "Png"}}, {"*.tiff", "*.TIFF", "*.png", "*.PNG"}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_patterns(c.filter), c.patterns) << c.filter.name;
}

TEST(FileDialogArguments, ZenityAndKdialogGetOneArgumentPerItem) {
  DialogRequest r = open_request();
  // With only filters set, no title, file name or save option may appear, so unset fields must not
  // turn into empty arguments.
  EXPECT_EQ(zenity_arguments(r, "zenity"),
            (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=All files | *",
                                      "--file-filter=Document | *.pdf *.PDF *.xps *.XPS",
                                      "--file-filter=Image | *.jpg *.JPG *.tif *.TIF"}));
  // The same request now becomes a save: folder and file name are joined into one path, and the
  // blank in it must not split the argument.
  r.kind = DialogKind::SaveFile;
  r.title = "Save as; rm -rf ~";  // never reaches a shell
  r.folder = "/tmp/shots";
  r.file_name = "page 1.png";
  r.filters = {{"PNG", {"png"}}};
  // kdialog receives the window id in decimal: 0x2a00007 is 42 * 1048576 + 7 = 44040199. The
  // zenity vector carries no trace of it.
  r.owner_x11_window = 0x2a00007;
  EXPECT_EQ(zenity_arguments(r, "zenity"),
            (std::vector<std::string>{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                      "--title=Save as; rm -rf ~", "--filename=/tmp/shots/page 1.png",
                                      "--file-filter=PNG | *.png *.PNG"}));
  EXPECT_EQ(kdialog_arguments(r, "kdialog"),
            (std::vector<std::string>{"kdialog", "--title", "Save as; rm -rf ~", "--attach", "44040199",
                                      "--getsavefilename", "/tmp/shots/page 1.png", "*.png *.PNG|PNG"}));
  const auto open = kdialog_arguments(open_request(), "kdialog");
  // An assertion, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[1], "--getopenfilename");
  // kdialog takes all filters in one argument, separated by newlines and with the patterns before
  // the name, while zenity gets one option per filter with the name first.
  EXPECT_EQ(open[3], "*|All files\n*.pdf *.PDF *.xps *.XPS|Document\n*.jpg *.JPG *.tif *.TIF|Image");
}

// Accepted are an empty host or localhost, and a scheme in either case. Escapes decode byte by
// byte, so %C3%A9 becomes the two UTF-8 bytes of one letter. A malformed or cut escape rejects the
// whole URI, and so does %00, which would end the path early in a C string.
TEST(FileDialogPortal, FileUrisBecomeLocalPaths) {
  struct Case {
    const char* uri;
    std::optional<fs::path> path;
  } cases[] = {
      {"file:///home/me/a.pdf", fs::path("/home/me/a.pdf")},
      {"file:///home/me/with%20blank%25.pdf", fs::path("/home/me/with blank%.pdf")},
      {"file://localhost/x/%C3%A9t%C3%A9.pdf", fs::path("/x/\xC3\xA9t\xC3\xA9.pdf")},
      {"FILE:///upper.pdf", fs::path("/upper.pdf")},
      {"file:///bad%zzescape", std::nullopt},
      {"file:///cut%4", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"file://otherhost/a.pdf", std::nullopt},
      {"https://example.invalid/a.pdf", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_uri_to_path(c.uri), c.path) << c.uri;
}

// A folder of stand-in dialog programs: shell scripts that behave as the
// real program does for one answer.
class DialogPrograms_ : public ::testing::Test {
 protected:
  // Writes an executable script into the scratch folder and returns its path. The "#!" must be the
  // first two bytes and the execute bit must be set, or the script could not be started as a
  // program.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    kd_test::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  DialogPrograms programs(const std::string& zenity, const std::string& kdialog) {
    DialogPrograms p;
    // Keeps the desktop's own portal out of the test, so only the two given programs can answer.
    p.use_portal = false;
    p.zenity = zenity;
    p.kdialog = kdialog;
    return p;
  }
  // A path in the scratch folder that no script was written to, so starting it fails.
  std::string missing(const char* name) { return (dir_ / name).string(); }
  kd_test::ScratchFolder dir_;
};

// Status 0 with a path is a choice and status 1 a cancel. Another status, a signal, or status 0
// without output is a failure with its own message.
TEST_F(DialogPrograms_, AnswersFollowTheExitStatus) {
  // The arguments come back exactly as passed, one per line.
  const fs::path echo = script("echo-args", "for a in \"$@\"; do printf '%s\\n' \"$a\" >&2; done; echo /tmp/x.pdf");
  // The script reports its arguments on stderr. That $HOME, the semicolon and the star come back
  // unexpanded shows that no shell read them on the way.
  ProgramRun run = run_program({echo.string(), "two words", "--x=$HOME;*"});
  EXPECT_EQ(run.kind, ProgramRun::Kind::Exited);
  EXPECT_EQ(run.err, "two words\n--x=$HOME;*\n");

  struct Case {
    const char* what;
    std::string body;
    DialogAnswer::Kind kind;
    // The whole path for Chosen, a part of the message for Failed, unused for Cancelled.
    std::string path_or_error;
  } cases[] = {
      {"chosen", "echo '/home/me/my file.pdf'", DialogAnswer::Kind::Chosen, "/home/me/my file.pdf"},
      {"cancelled", "exit 1", DialogAnswer::Kind::Cancelled, ""},
      {"failed", "echo 'cannot open display' >&2; exit 255", DialogAnswer::Kind::Failed,
       "failed with exit status 255: cannot open display"},
      {"no answer", "exit 0", DialogAnswer::Kind::Failed, "answered without a file name"},
      {"killed", "kill -9 $$", DialogAnswer::Kind::Failed, "was ended by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = script(std::string("zenity-") + c.what, c.body);
    // With kdialog missing, the answer can come only from the zenity script of this case.
    const DialogAnswer a = run_system_dialog(open_request(), programs(p.string(), missing("kdialog")));
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == DialogAnswer::Kind::Chosen) {
      EXPECT_EQ(a.path, fs::path(c.path_or_error));
    }
    if (c.kind == DialogAnswer::Kind::Failed) {
      EXPECT_NE(a.error.find(c.path_or_error), std::string::npos) << a.error;
    }
  }
}

TEST_F(DialogPrograms_, KdialogStandsInForAMissingZenityAndNoneIsAFailure) {
  // If the option is not the first argument, the script ends with status 1, which would read as a
  // cancel. A chosen path therefore also proves that the arguments had kdialog's form.
  const fs::path kdialog = script("kdialog", "[ \"$1\" = --getopenfilename ] && echo /picked.pdf");
  DialogAnswer a = run_system_dialog(open_request(), programs(missing("zenity"), kdialog.string()));
  EXPECT_EQ(a.kind, DialogAnswer::Kind::Chosen);
  EXPECT_EQ(a.path, fs::path("/picked.pdf"));
  a = run_system_dialog(open_request(), programs(missing("zenity"), missing("no-kdialog")));
  EXPECT_EQ(a.kind, DialogAnswer::Kind::Failed);
  EXPECT_NE(a.error.find("No file dialog is available"), std::string::npos) << a.error;
}

TEST_F(DialogPrograms_, TheSystemDialogAnswersOnItsOwnThread) {
  const fs::path zenity = script("zenity", "echo /threaded.pdf");
  auto service = system_file_dialog(programs(zenity.string(), missing("kdialog")));
  FileDialogSlot slot(kd::window::EventLoopProxy{}, service);
  slot.open(open_request);
  PollResult r;
  // The assignment keeps the last result, because a finished answer is handed out only once. After
  // 10000 polls about a millisecond apart the loop gives up with Pending, so a lost answer fails
  // the test instead of hanging it.
  for (int i = 0; i < 10000 && (r = slot.poll()).kind == PollResult::Kind::Pending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(r.kind, PollResult::Kind::Chosen);
  EXPECT_EQ(r.path, fs::path("/threaded.pdf"));
  EXPECT_EQ(slot.poll().kind, PollResult::Kind::NotPending);
}

// Holds each dialog open until the test answers it.
class HeldDialog final : public FileDialogService {
 public:
  // Returns at once and keeps only the callback. Calling a held entry is the answer; destroying it
  // uncalled is silence.
  void show(DialogRequest, std::function<void(DialogAnswer)> done) override { held.push_back(std::move(done)); }
  std::vector<std::function<void(DialogAnswer)>> held;
};

TEST(FileDialogSlotTest, OneDialogAtATimeAndEachAnswerOnce) {
  auto held = std::make_shared<HeldDialog>();
  FileDialogSlot slot(kd::window::EventLoopProxy{}, held);
  EXPECT_EQ(slot.poll().kind, PollResult::Kind::NotPending);
  // Counts how often the slot asks for a request, which shows that a busy slot does not even build
  // one.
  int built = 0;
  auto request = [&] {
    ++built;
    return open_request();
  };
  slot.open(request);
  slot.open(request);  // pending: not built, not shown
  EXPECT_EQ(built, 1);
  ASSERT_EQ(held->held.size(), 1u);
  EXPECT_EQ(slot.poll().kind, PollResult::Kind::Pending);
  // Answers from another thread, as a real dialog may; the join makes sure the answer has arrived
  // before the next poll.
  std::thread([&] { held->held[0](DialogAnswer::cancelled()); }).join();
  slot.open(request);  // answered, not collected: still nothing new
  EXPECT_EQ(built, 1);
  EXPECT_EQ(slot.poll().kind, PollResult::Kind::Cancelled);
  EXPECT_EQ(slot.poll().kind, PollResult::Kind::NotPending);

  slot.open(request);
  // The first callback is still in the list, so the new dialog is entry 1.
  ASSERT_EQ(held->held.size(), 2u);
  std::thread([&] { held->held[1](DialogAnswer::failed("portal gone")); }).join();
  const PollResult failed = slot.poll();
  EXPECT_EQ(failed.kind, PollResult::Kind::Failed);
  EXPECT_EQ(failed.error, "portal gone");
}

// A dialog whose side goes away without a word is a cancel the log tells of;
// the slot is free for the next dialog.
TEST(FileDialogSlotTest, AChannelClosedWithoutAnswerIsACancel) {
  auto held = std::make_shared<HeldDialog>();
  FileDialogSlot slot(kd::window::EventLoopProxy{}, held);
  slot.open(open_request);
  // Destroys the callback without calling it, which the slot must notice at its next poll.
  held->held.clear();  // the answering end goes without a word
  std::string log;
  kd::log::capture_into(&log);
  EXPECT_EQ(slot.poll().kind, PollResult::Kind::Cancelled);
  // Ends the capture before the text is read and before the local string goes away.
  kd::log::capture_into(nullptr);
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("cancelled"), std::string::npos) << log;
  EXPECT_EQ(slot.poll().kind, PollResult::Kind::NotPending);
  slot.open(open_request);
  // One, not two: the list was emptied above, so this entry proves that the slot opened a new
  // dialog.
  EXPECT_EQ(held->held.size(), 1u);
}

}  // namespace
