// Every road into the loader, with real MuPDF on generated documents and a real
// Dear ImGui context without a window: requests, the open task, the waiting
// window, the password prompt, the error windows, the load start, dropped
// files, the replaceable open dialog and the built-in picture.
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "plugins/telvo_app/cli_args.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/events.hpp"
#include "kd/window/window.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_app/built_in_picture.hpp"
#include "plugins/telvo_app/file_drag_and_drop.hpp"
#include "plugins/telvo_app/load_document.hpp"
#include "plugins/telvo_app/load_start.hpp"
#include "plugins/telvo_app/pick_document.hpp"
#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/recent_files_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "plugins/telvo_app/telvo_app_plugin.hpp"
#include "support/scratch_folder.hpp"
#include "utils/executable_path.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kd_core::plugins;
using kd_core::plugins::document::Document;
using kd_core::plugins::document::LoadState;
using kd_core::utils::file_dialog::DialogAnswer;
using kd_core::utils::file_dialog::DialogRequest;

namespace {

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

// A dialog the test answers, from a thread of its own as the real one does.
class ScriptedDialog final : public kd_core::utils::file_dialog::FileDialogService {
 public:
  void show(DialogRequest request, std::function<void(DialogAnswer)> done) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    pending_.push_back(std::move(done));
  }
  size_t shown() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  DialogRequest request(size_t i) {
    std::lock_guard lock(mutex_);
    return requests_.at(i);
  }
  void answer(DialogAnswer a) {
    std::function<void(DialogAnswer)> done;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(pending_.empty());
      done = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    std::thread([&] { done(std::move(a)); }).join();
  }

 private:
  std::mutex mutex_;
  std::vector<DialogRequest> requests_;
  std::vector<std::function<void(DialogAnswer)>> pending_;
};

// What the UI drew in the last frame, as text.
struct UiProbe {
  std::string text;
};

// The visible letters of a frame in the order drawn (blanks draw nothing):
// read back from the glyph quads of the font atlas in its draw lists.
std::string drawn_letters(const ImDrawData& dd) {
  const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  std::string out;
  for (int l = 0; l < dd.CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = dd.CmdLists[l]->VtxBuffer;
    for (int i = 0; i + 2 < v.Size; ++i) {
      for (const ImFontGlyph& g : font->Glyphs) {
        if (!g.Visible || g.Codepoint > 0x7F) continue;
        if (v[i].uv.x == g.U0 && v[i].uv.y == g.V0 && v[i + 2].uv.x == g.U1 && v[i + 2].uv.y == g.V1) {
          out += char(g.Codepoint);
          i += 3;
          break;
        }
      }
    }
  }
  return out;
}

std::string letters(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

void ui_begin(kd::app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<kd::ui::UiToolkitState>();
  state.get()->new_frame();
  state.frame_open = true;
}

void ui_end(kd::app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<kd::ui::UiToolkitState>();
  state.draw_data = state.get()->render();
  state.frame_open = false;
  ctx.resource_mut<UiProbe>().text = drawn_letters(*state.draw_data);
}

class LoadDocumentRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{2, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }

  void SetUp() override {
    kd::log::capture_into(&log_);
    app_.insert_resource(telvo_app::telvo_schedule_order());
    app_.init_schedule(telvo_app::UiSchedule);
    app_.init_schedule(telvo_app::HandleActions);
    app_.insert_resource(kd::window::EventLoopProxy{});
    app_.add_event<kd::window::FileDropped>();
    app_.add_plugin(telvo_app::settings::AppSettingsPlugin{});
    app_.add_plugin(telvo_app::RecentFilesPlugin{});
    app_.add_plugin(telvo_app::FileDragAndDropPlugin{});
    app_.add_plugin(telvo_app::PickDocumentPlugin{dialog_});
    app_.add_plugin(telvo_app::LoaderPlugin{});
    app_.add_plugin(document::DocumentPlugin{});
    // The primary window's record and UI, without a window on screen.
    app_.world().spawn(kd::window::Window{}, kd::window::PrimaryWindow{});
    kd::ui::UiToolkitState ui;
    *ui.context = std::make_unique<kd::ui::UiContext>(nullptr);
    ui.get()->set_display_size(1024, 768);
    ui.get()->make_current();
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = 40;
    io.KeyMap[ImGuiKey_Backspace] = 42;
    app_.insert_resource(std::move(ui));
    app_.init_resource<UiProbe>();
    app_.add_systems(kd::app::PreUpdate, KD_SYSTEM(ui_begin));
    app_.add_systems(kd::app::Last, KD_SYSTEM(ui_end));
  }
  void TearDown() override {
    // Loads still running stop before the pools go.
    if (auto* doc = app_.world().get_resource_mut<Document>(); doc && doc->cookie) doc->cookie->abort();
    kd::log::capture_into(nullptr);
  }

  // Runs frames until `done` holds; false after a generous limit.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app_.update();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void request(const fs::path& path) {
    app_.world().resource_mut<kd_core::utils::Action<kd_core::utils::LoadDocument>>().set({path});
  }
  Document* doc() { return app_.world().get_resource_mut<Document>(); }
  bool loaded(const fs::path& path) {
    return doc() && doc()->path == path.string() && doc()->load_state == LoadState::Loaded;
  }
  ImGuiWindow* ui_window(const char* name) {
    app_.world().resource<kd::ui::UiToolkitState>().get()->make_current();
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w != nullptr && w->Active ? w : nullptr;
  }
  // Whether the last frame showed `text` (compared without blanks).
  bool shows(std::string_view text) {
    return app_.world().resource<UiProbe>().text.find(letters(text)) != std::string::npos;
  }
  const std::string& drawn() { return app_.world().resource<UiProbe>().text; }
  // Runs until the window is up and drawn: a window fitted to its contents
  // is measured in its first frame and drawn from the second.
  bool until_window(const char* name, std::chrono::seconds limit = 20s) {
    if (!run_until([&] { return ui_window(name) != nullptr; }, limit)) return false;
    app_.update();
    return ui_window(name) != nullptr;
  }
  const std::string& title() {
    return std::get<1>(std::as_const(app_.world()).query<kd::window::Window, kd::window::PrimaryWindow>().front()).title;
  }
  // Clicks the last row's button in the left or right half of a window.
  void click_bottom(const char* window, float fraction) {
    ImGuiWindow* w = ui_window(window);
    ASSERT_NE(w, nullptr) << window;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float y = w->Pos.y + w->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() * 0.5f;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(w->Pos.x + w->Size.x * fraction, y);
    app_.update();
    io.MouseDown[0] = true;
    app_.update();
    io.MouseDown[0] = false;
    app_.update();
  }
  void type_and_enter(const std::string& text) {
    app_.world().resource<kd::ui::UiToolkitState>().get()->make_current();
    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharactersUTF8(text.c_str());
    app_.update();
    io.KeysDown[40] = true;
    app_.update();
    io.KeysDown[40] = false;
    app_.update();
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(kd_testing::write_file(p, bytes));
    return p;
  }
  static std::string small_pdf(int pages) {
    kd_testing::PdfWriter w;
    for (int i = 0; i < pages; ++i)
      w.add_page({200, 200, kd_testing::content::fill_rect(10, 10, 50, 50, 1, 0, 0), {}});
    return w.build();
  }

  kd_test::ScratchFolder dir_;
  std::string log_;
  std::shared_ptr<ScriptedDialog> dialog_ = std::make_shared<ScriptedDialog>();
  kd::app::App app_;
};

TEST_F(LoadDocumentRoads, ARequestOpensTitlesListsAndLoadsTheDocument) {
  const fs::path pdf = write("first doc.pdf", small_pdf(3));
  app_.update();
  request(pdf);
  ASSERT_TRUE(run_until([&] { return loaded(pdf); }));
  EXPECT_EQ(doc()->page_count, 3u);
  EXPECT_EQ(title(), "first doc.pdf (" + pdf.string() + ") - Kelvadon");
  EXPECT_NE(log_.find("Opened document " + pdf.string()), std::string::npos) << log_;
  EXPECT_NE(log_.find("Document loaded in"), std::string::npos) << log_;
  const auto& recent = app_.world().resource<telvo_app::RecentFiles>().paths();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front(), pdf);
  // The list reaches the file in the same frame's post-update.
  EXPECT_EQ(kd_test::read_file(data_home() / "Kelvadon/Recent.txt").substr(0, pdf.string().size()), pdf.string());

  // The reload request (the open document's own path) opens it afresh.
  const auto first_cookie = doc()->cookie;
  request(fs::path(doc()->path));
  ASSERT_TRUE(run_until([&] { return doc()->cookie != first_cookie && loaded(pdf); }));
  EXPECT_TRUE(first_cookie->aborted());
}

TEST_F(LoadDocumentRoads, BadFilesShowTheErrorWindowAndKeepTheOpenDocument) {
  const fs::path good = write("good.pdf", small_pdf(2));
  app_.update();
  request(good);
  ASSERT_TRUE(run_until([&] { return loaded(good); }));
  const auto good_cookie = doc()->cookie;

  const std::string whole = small_pdf(4);
  kd_testing::PdfWriter empty_writer;
  const fs::path fifo = dir_ / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.pdf");
  struct Case {
    const char* what;
    fs::path path;
    const char* reason;  // in the detail text
  } cases[] = {
      {"corrupt", write("corrupt.pdf", "%PDF-1.7\nthis is not a document at all\n"), "Error"},
      {"truncated", write("truncated.pdf", whole.substr(0, whole.size() / 3)), "Error"},
      {"without pages", write("empty.pdf", empty_writer.build()), "no pages"},
      {"missing", dir_ / "missing.pdf", "No such file or directory"},
      {"folder", dir_ / "folder.pdf", "is a folder"},
      {"fifo", fifo, "is a pipe"},
      {"device", "/dev/null", "is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    request(c.path);
    ASSERT_TRUE(until_window("Error", 20s));
    EXPECT_TRUE(shows("An error occurred while trying to open the document")) << drawn();
    EXPECT_TRUE(shows(c.reason)) << drawn();
    EXPECT_NE(log_.find("Failed to open document: "), std::string::npos) << log_;
    // The window stays until closed; the document that was open stays loaded.
    app_.update();
    EXPECT_NE(ui_window("Error"), nullptr);
    click_bottom("Error", 0.5f);
    app_.update();
    EXPECT_EQ(ui_window("Error"), nullptr);
    EXPECT_TRUE(loaded(good));
    EXPECT_EQ(doc()->cookie, good_cookie);
    EXPECT_FALSE(good_cookie->aborted());
    // A path that did not open is not a recent file, in the list or in its
    // file; the document that did open stays first.
    const auto& recent = app_.world().resource<telvo_app::RecentFiles>().paths();
    EXPECT_EQ(std::count(recent.begin(), recent.end(), c.path), 0);
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front(), good);
    const std::string file = kd_test::read_file(data_home() / "Kelvadon/Recent.txt");
    EXPECT_EQ(file.find(c.path.string() + "\n"), std::string::npos) << file;
    EXPECT_EQ(file.substr(0, good.string().size() + 1), good.string() + "\n");
  }
}

TEST_F(LoadDocumentRoads, AnUnreadableFileIsRefusedWithTheSystemsReason) {
  const fs::path file = write("locked.pdf", small_pdf(1));
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Root reads every file: the check runs as nobody in a child then.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    auto r = telvo_app::check_openable_file(file);
    const std::string text = r.ok() ? "ok" : kd_mupdf::document_error_to_string(r.error());
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "IO Error: " + file.string() + ": Permission denied");
}

TEST_F(LoadDocumentRoads, ThePasswordPromptRejectsAcceptsAndCancels) {
  const fs::path plain = write("plain.pdf", small_pdf(1));
  const fs::path locked = write("locked.pdf", kd_testing::encrypt_pdf(small_pdf(2), "right", "owner"));
  app_.update();
  request(plain);
  ASSERT_TRUE(run_until([&] { return loaded(plain); }));
  const auto plain_cookie = doc()->cookie;

  // Cancel: the previous document is untouched, nothing is logged.
  request(locked);
  ASSERT_TRUE(until_window("Password", 20s));
  EXPECT_TRUE(shows("The document you are trying to open is protected by a password."));
  EXPECT_FALSE(shows("Incorrect password"));
  log_.clear();
  click_bottom("Password", 0.75f);
  app_.update();
  EXPECT_EQ(ui_window("Password"), nullptr);
  EXPECT_EQ(ui_window("Error"), nullptr);
  EXPECT_TRUE(log_.empty()) << log_;
  EXPECT_TRUE(loaded(plain));
  EXPECT_EQ(doc()->cookie, plain_cookie);
  const auto& recent = app_.world().resource<telvo_app::RecentFiles>().paths();
  EXPECT_EQ(std::count(recent.begin(), recent.end(), locked), 0);
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front(), plain);

  // A wrong password is said in the prompt; the right one opens.
  request(locked);
  ASSERT_TRUE(until_window("Password", 20s));
  app_.update();
  type_and_enter("wrong");
  EXPECT_NE(ui_window("Password"), nullptr);
  EXPECT_TRUE(shows("Incorrect password")) << drawn();
  EXPECT_TRUE(loaded(plain));
  app_.update();
  type_and_enter("right");
  ASSERT_TRUE(run_until([&] { return loaded(locked); }));
  EXPECT_EQ(doc()->page_count, 2u);
  EXPECT_TRUE(plain_cookie->aborted());
  EXPECT_EQ(ui_window("Password"), nullptr);
  // Listed once it opened.
  ASSERT_GE(recent.size(), 2u);
  EXPECT_EQ(recent[0], locked);
  EXPECT_EQ(recent[1], plain);
}

TEST_F(LoadDocumentRoads, ANewDocumentCancelsTheLoadStillRunning) {
  const fs::path big = write("big.pdf", kd_testing::vector_manual(400, 400));
  const fs::path small = write("small.pdf", small_pdf(1));
  app_.update();
  request(big);
  ASSERT_TRUE(run_until([&] { return doc() && doc()->path == big.string() && doc()->progress; }));
  ASSERT_EQ(doc()->load_state, LoadState::Loading);
  const kd_mupdf::SharedCookie old_cookie = doc()->cookie;
  request(small);
  ASSERT_TRUE(run_until([&] { return loaded(small); }));
  EXPECT_TRUE(old_cookie->aborted());
  // Every task of the old load ends and lets go of its cookie, leaving ours,
  // long before the old load could have finished.
  EXPECT_TRUE(run_until([&] { return old_cookie.use_count() == 1; }, 60s)) << old_cookie.use_count();
  EXPECT_EQ(doc()->page_count, 1u);
}

TEST_F(LoadDocumentRoads, CancelInTheWaitingWindowDropsTheOpen) {
  const fs::path plain = write("plain.pdf", small_pdf(1));
  const fs::path later = write("later.pdf", small_pdf(2));
  app_.update();
  request(plain);
  ASSERT_TRUE(run_until([&] { return loaded(plain); }));
  // Every worker busy: the open task waits in the queue, so the open takes long.
  kd::app::TaskPool& pool = kd::app::AsyncComputeTaskPool::get();
  std::latch running(std::ptrdiff_t(pool.thread_count()));
  std::atomic<bool> release{false};
  for (size_t i = 0; i < pool.thread_count(); ++i)
    pool.spawn_detached(1000, [&] {
      running.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  running.wait();
  const auto asked = std::chrono::steady_clock::now();
  request(later);
  app_.update();
  // Not before 0.2 s (only checkable when the frame itself took less).
  if (std::chrono::steady_clock::now() - asked < 200ms) EXPECT_EQ(ui_window("Loading..."), nullptr);
  ASSERT_TRUE(until_window("Loading...", 20s));
  log_.clear();
  click_bottom("Loading...", 0.5f);
  app_.update();
  EXPECT_EQ(ui_window("Loading..."), nullptr);
  release = true;
  // The task's late answer goes nowhere: nothing opens, shows or logs.
  ASSERT_TRUE(kd_test::settle_task_pools());
  for (int i = 0; i < 20; ++i) app_.update();
  EXPECT_TRUE(loaded(plain));
  EXPECT_EQ(ui_window("Error"), nullptr);
  EXPECT_TRUE(log_.empty()) << log_;
}

TEST_F(LoadDocumentRoads, TheLastDroppedFileOpens) {
  const fs::path a = write("a.pdf", small_pdf(1)), b = write("b.pdf", small_pdf(1)), c = write("c.pdf", small_pdf(3));
  app_.update();
  auto& events = app_.world().resource_mut<kd::app::Events<kd::window::FileDropped>>();
  for (const fs::path& p : {a, b, c}) events.send(kd::window::FileDropped{kd::app::Entity::placeholder(), p});
  ASSERT_TRUE(run_until([&] { return loaded(c); }));
  EXPECT_EQ(doc()->page_count, 3u);
  const auto& recent = app_.world().resource<telvo_app::RecentFiles>().paths();
  EXPECT_EQ(std::count(recent.begin(), recent.end(), a) + std::count(recent.begin(), recent.end(), b), 0);
}

TEST_F(LoadDocumentRoads, TheOpenDialogsChoiceOpensAndAFailedDialogIsReported) {
  const fs::path chosen = write("chosen.pdf", small_pdf(2));
  app_.update();
  auto& pick = app_.world().resource_mut<kd_core::utils::Action<kd_core::utils::PickDocument>>();
  pick.set();
  app_.update();
  ASSERT_EQ(dialog_->shown(), 1u);
  const DialogRequest r = dialog_->request(0);
  EXPECT_EQ(r.kind, kd_core::utils::file_dialog::DialogKind::OpenFile);
  ASSERT_EQ(r.filters.size(), 3u);
  EXPECT_EQ(r.filters[0].name, "All files");
  EXPECT_EQ(r.filters[2].extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "bmp", "tiff", "tif"}));
  EXPECT_FALSE(r.title || r.folder || r.owner_x11_window);
  // Asking again while it is open shows no second dialog.
  app_.world().resource_mut<kd_core::utils::Action<kd_core::utils::PickDocument>>().set();
  app_.update();
  EXPECT_EQ(dialog_->shown(), 1u);
  dialog_->answer(DialogAnswer::chosen(chosen));
  ASSERT_TRUE(run_until([&] { return loaded(chosen); }));

  // Cancelled: nothing requested; the next request shows a new dialog.
  app_.world().resource_mut<kd_core::utils::Action<kd_core::utils::PickDocument>>().set();
  app_.update();
  ASSERT_EQ(dialog_->shown(), 2u);
  dialog_->answer(DialogAnswer::cancelled());
  for (int i = 0; i < 3; ++i) app_.update();
  EXPECT_TRUE(loaded(chosen));
  EXPECT_EQ(ui_window("Error"), nullptr);

  // No dialog could be shown: logged, and said in a window until closed.
  log_.clear();
  app_.world().resource_mut<kd_core::utils::Action<kd_core::utils::PickDocument>>().set();
  app_.update();
  ASSERT_EQ(dialog_->shown(), 3u);
  dialog_->answer(DialogAnswer::failed("no dialog program"));
  // A failed open is on screen too: each error window keeps its own button.
  ASSERT_TRUE(until_window("Error##file_dialog", 10s));
  request(dir_ / "missing.pdf");
  ASSERT_TRUE(until_window("Error", 10s));
  ASSERT_NE(ui_window("Error##file_dialog"), nullptr);
  EXPECT_NE(log_.find("Failed to show the file dialog: no dialog program"), std::string::npos) << log_;
  EXPECT_TRUE(shows("no dialog program")) << drawn();
  // The newer window is on top: closing it leaves the other up.
  click_bottom("Error", 0.5f);
  app_.update();
  EXPECT_EQ(ui_window("Error"), nullptr);
  EXPECT_NE(ui_window("Error##file_dialog"), nullptr);
  click_bottom("Error##file_dialog", 0.5f);
  app_.update();
  EXPECT_EQ(ui_window("Error##file_dialog"), nullptr);
  EXPECT_TRUE(loaded(chosen));
}

TEST_F(LoadDocumentRoads, TheProgramsOwnFileOpensTheBuiltInPicture) {
  const auto exe = kd_core::utils::executable_path();
  ASSERT_TRUE(exe);
  // Spelled with repeated separators: still the program's own file.
  std::string spelled = exe->string();
  spelled.insert(spelled.find('/', 1), "/");
  const fs::path pdf = write("after.pdf", small_pdf(1));
  app_.update();
  request(fs::path(spelled));
  ASSERT_TRUE(run_until([&] { return loaded(fs::path(spelled)); }));
  EXPECT_EQ(doc()->page_count, 1u);
  EXPECT_EQ(title(), "Kelvadon -\xE5\xBF\x83-");
  // Never listed among the recent files.
  for (const fs::path& p : app_.world().resource<telvo_app::RecentFiles>().paths())
    EXPECT_FALSE(kd_core::utils::names_same_file(p, *exe)) << p;
  request(pdf);
  ASSERT_TRUE(run_until([&] { return loaded(pdf); }));
  EXPECT_EQ(title(), "after.pdf (" + pdf.string() + ") - Kelvadon");
}

// The command line's document is opened while the application is still being
// built; the first frame's request takes that open over instead of opening the
// file again, so the document shows even when the file is gone by then.
TEST_F(LoadDocumentRoads, TheCommandLinesDocumentIsOpenBeforeTheFirstFrame) {
  const fs::path pdf = write("command line.pdf", small_pdf(3));
  app_.insert_resource(telvo_app::StartUpDirectory{dir_.path()});
  kd_core::CliArgs args;
  args.path = "command line.pdf";
  app_.insert_resource(args);
  app_.add_plugin(telvo_app::OpenFromCommandLinePlugin{});
  const auto* early = app_.world().get_resource<telvo_app::CommandLineOpen>();
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->opening.path, pdf);
  ASSERT_TRUE(kd_test::settle_task_pools());
  ASSERT_TRUE(fs::remove(pdf));
  ASSERT_TRUE(run_until([&] { return loaded(pdf); })) << log_;
  EXPECT_EQ(doc()->page_count, 3u);
  EXPECT_FALSE(app_.world().contains_resource<telvo_app::CommandLineOpen>());
  EXPECT_EQ(log_.find("Failed to open document"), std::string::npos) << log_;
  EXPECT_EQ(title(), "command line.pdf (" + pdf.string() + ") - Kelvadon");
}

// What begins early and what the first frame then shows: nothing without a
// path or for the program's own file (its picture comes from memory then), and
// a file that cannot be opened is reported by the error window as any request's.
struct EarlyOpenCase {
  const char* what;
  enum class Path { none, program, missing, corrupt } path;
  bool early;
  const char* error;  // in the error window, or none
};

class EarlyOpen : public LoadDocumentRoads, public ::testing::WithParamInterface<EarlyOpenCase> {};

TEST_P(EarlyOpen, EndsAsTheFirstRequestWould) {
  const EarlyOpenCase& c = GetParam();
  const auto exe = kd_core::utils::executable_path();
  ASSERT_TRUE(exe);
  kd_core::CliArgs args;
  switch (c.path) {
    case EarlyOpenCase::Path::none: break;
    case EarlyOpenCase::Path::program: args.path = *exe; break;
    case EarlyOpenCase::Path::missing: args.path = dir_ / "missing.pdf"; break;
    case EarlyOpenCase::Path::corrupt: args.path = write("corrupt.pdf", "%PDF-1.7\nnot a document\n"); break;
  }
  app_.insert_resource(args);
  app_.add_plugin(telvo_app::OpenFromCommandLinePlugin{});
  EXPECT_EQ(app_.world().contains_resource<telvo_app::CommandLineOpen>(), c.early);
  if (c.error != nullptr) {
    ASSERT_TRUE(until_window("Error", 20s));
    EXPECT_TRUE(shows(c.error)) << drawn();
    EXPECT_NE(log_.find("Failed to open document: "), std::string::npos) << log_;
    EXPECT_EQ(doc(), nullptr);
  } else if (args.path) {
    ASSERT_TRUE(run_until([&] { return loaded(*args.path); }));
    EXPECT_EQ(title(), "Kelvadon -\xE5\xBF\x83-");
  } else {
    for (int i = 0; i < 5; ++i) app_.update();
    EXPECT_EQ(doc(), nullptr);
    EXPECT_EQ(ui_window("Error"), nullptr);
  }
  EXPECT_FALSE(app_.world().contains_resource<telvo_app::CommandLineOpen>());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, EarlyOpen,
    ::testing::Values(EarlyOpenCase{"NoPath", EarlyOpenCase::Path::none, false, nullptr},
                      EarlyOpenCase{"TheProgram", EarlyOpenCase::Path::program, false, nullptr},
                      EarlyOpenCase{"Missing", EarlyOpenCase::Path::missing, true, "No such file or directory"},
                      EarlyOpenCase{"Corrupt", EarlyOpenCase::Path::corrupt, true, "Error"}),
    [](const ::testing::TestParamInfo<EarlyOpenCase>& info) { return std::string(info.param.what); });

TEST(BuiltInPicture, IsAScrambledJpegThatMuPdfReads) {
  const auto block = telvo_app::built_in_picture_block();
  ASSERT_GT(block.size(), 1000u);
  // Stored scrambled: no JPEG marker at the front.
  EXPECT_FALSE(block[0] == 0xFF && block[1] == 0xD8);
  const std::vector<unsigned char> bytes = telvo_app::load_built_in_picture(block);
  ASSERT_EQ(bytes.size(), block.size());
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
  EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
  telvo_app::OwnedDocument doc = telvo_app::open_built_in_picture();
  ASSERT_TRUE(doc);
  fz_context* ctx = kd_mupdf::thread_context();
  EXPECT_EQ(fz_count_pages(ctx, doc.get()), 1);
  fz_page* page = fz_load_page(ctx, doc.get(), 0);
  const fz_rect r = fz_bound_page(ctx, page);
  fz_drop_page(ctx, page);
  EXPECT_GT(r.x1 - r.x0, 100);
  EXPECT_GT(r.y1 - r.y0, 100);
}

TEST(WindowTitle, FollowsThePathsShape) {
  struct Case {
    const char* path;
    bool picture;
    const char* title;
  } cases[] = {
      {"/docs/a.pdf", false, "a.pdf (/docs/a.pdf) - Kelvadon"},
      {"/", false, "/ - Kelvadon"},
      {"/docs/..", false, "/docs/.. - Kelvadon"},
      {"/docs/bad\xFF.pdf", false, "bad\xEF\xBF\xBD.pdf (/docs/bad\xEF\xBF\xBD.pdf) - Kelvadon"},
      {"/whatever", true, "Kelvadon -\xE5\xBF\x83-"},
  };
  for (const Case& c : cases) EXPECT_EQ(telvo_app::document_window_title(c.path, c.picture), c.title) << c.path;
}

}  // namespace
