// The desktop portal's file chooser over a real session bus: a private
// dbus-daemon, and a portal of the test's own on it that answers as the
// desktop's would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "support/scratch_folder.hpp"
#include "utils/file_dialog.hpp"

// POSIX leaves this declaration to the program. It hands the test's environment on to the daemon.
extern char** environ;

namespace fs = std::filesystem;
using namespace kd_core::utils::file_dialog;

namespace {

// What the portal was asked, and how it answers.
struct PortalScript {
  uint32_t response = 0;
  std::vector<std::string> uris;
  // open_file records the request on the serving thread while the test reads it on its own, so
  // both lock this.
  std::mutex mutex;
  std::string parent, title, method;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// Unpacks a variant holding an array of filters, each a name with an array of (kind, pattern)
// pairs; only the patterns are kept. Entering a container gives 0 at the end of an array, which
// ends the loop, and a negative value on error. The caller holds the script's mutex.
int read_filters(sd_bus_message* m, PortalScript& s) {
  int rc = sd_bus_message_enter_container(m, 'v', "a(sa(us))");
  if (rc < 0) return rc;
  if ((rc = sd_bus_message_enter_container(m, 'a', "(sa(us))")) < 0) return rc;
  while ((rc = sd_bus_message_enter_container(m, 'r', "sa(us)")) > 0) {
    const char* name = nullptr;
    if ((rc = sd_bus_message_read(m, "s", &name)) < 0) return rc;
    std::vector<std::string> patterns;
    if ((rc = sd_bus_message_enter_container(m, 'a', "(us)")) < 0) return rc;
    uint32_t kind = 0;
    const char* pattern = nullptr;
    while ((rc = sd_bus_message_read(m, "(us)", &kind, &pattern)) > 0) patterns.emplace_back(pattern);
    if (rc < 0) return rc;
    // Leaves the pattern array, then the filter's struct, so that the next round starts at the
    // following filter.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    s.filters.emplace_back(name, std::move(patterns));
  }
  sd_bus_message_exit_container(m);
  return sd_bus_message_exit_container(m);
}

// Serves both methods: it records the request, replies with a request handle and then sends the
// scripted result as a signal from that handle. The reply goes first on the same connection, so
// the caller receives it before the signal.
int open_file(sd_bus_message* m, void* user, sd_bus_error*) {
  auto& s = *static_cast<PortalScript*>(user);
  const char *parent = nullptr, *title = nullptr;
  if (sd_bus_message_read(m, "ss", &parent, &title) < 0) return -EINVAL;
  // Used in the handle when the caller sends no handle_token.
  std::string token = "t";
  {
    std::lock_guard lock(s.mutex);
    s.parent = parent;
    s.title = title;
    s.method = sd_bus_message_get_member(m);
    // The script outlives a single call, so filters from an earlier request must not linger.
    s.filters.clear();
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::string(key) == "handle_token") {
        const char* t = nullptr;
        sd_bus_message_read(m, "v", "s", &t);
        token = t;
      } else if (std::string(key) == "filters") {
        if (read_filters(m, s) < 0) return -EINVAL;
      } else {
        // An entry can be left only after its value has been read or skipped.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
  }
  // A unique name such as ":1.42" loses its colon and becomes "1_42", since object paths allow
  // neither colons nor dots. The caller can build the same path from its own name and token and so
  // listen before the answer comes.
  std::string sender = sd_bus_message_get_sender(m) + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  int rc = sd_bus_reply_method_return(m, "o", handle.c_str());
  if (rc < 0) return rc;
  sd_bus_message* signal = nullptr;
  sd_bus* bus = sd_bus_message_get_bus(m);
  sd_bus_message_new_signal(bus, &signal, handle.c_str(), "org.freedesktop.portal.Request", "Response");
  sd_bus_message_append(signal, "u", s.response);
  // The body is a{sv} with one entry, "uris", whose variant holds a string array. The four closes
  // below undo the four opens from the inside out, and an empty list still sends the entry.
  sd_bus_message_open_container(signal, 'a', "{sv}");
  sd_bus_message_open_container(signal, 'e', "sv");
  sd_bus_message_append(signal, "s", "uris");
  sd_bus_message_open_container(signal, 'v', "as");
  sd_bus_message_open_container(signal, 'a', "s");
  for (const std::string& u : s.uris) sd_bus_message_append(signal, "s", u.c_str());
  sd_bus_message_close_container(signal);
  sd_bus_message_close_container(signal);
  sd_bus_message_close_container(signal);
  sd_bus_message_close_container(signal);
  rc = sd_bus_send(bus, signal, nullptr);
  // Sending takes its own reference to the message, so this one is given back whether or not the
  // send worked.
  sd_bus_message_unref(signal);
  // A positive result tells sd-bus the call has been handled and needs no further reply.
  return rc < 0 ? rc : 1;
}

/// Whether something accepts connections on the socket at `path`.
bool accepts_connections(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct is zeroed and one byte is held back, so the path stays terminated; a longer one
  // would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

const sd_bus_vtable kFileChooser[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SaveFile", "ssa{sv}", "o", open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Runs each test against its own bus daemon, with the session bus address pointing at it. A test
// fills script_ before start_portal, or under its mutex afterwards, because the portal then
// answers from another thread.
class PortalBus : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = "unix:path=" + (dir_ / "bus").string();
    // A bus of its own with no services to start: only the test's portal answers.
    const fs::path config = dir_ / "bus.conf";
    kd_test::write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>" + address_ + "</listen>"
                                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                "</policy></busconfig>\n");
    // argv points into this string, so it has to live until the spawn call.
    const std::string config_arg = "--config-file=" + config.string();
    // With --nofork the daemon stays the direct child, so daemon_ is the process to signal and
    // wait for. The null ends the list.
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", nullptr};
    ASSERT_EQ(::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ), 0)
        << "dbus-daemon is needed";
    // Connect once the daemon listens: its socket file appears a moment before.
    for (int i = 0; i < 5000 && !accepts_connections(dir_ / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above also ends when its tries run out, so the result is asked for once more.
    ASSERT_TRUE(accepts_connections(dir_ / "bus")) << "dbus-daemon does not listen";
    // Copied, because setenv may invalidate what getenv returned. An empty string stands for
    // unset.
    saved_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    // The portal goes first, while the daemon still runs and can take what is left to flush.
    stop_portal();
    if (saved_.empty()) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    }
    // daemon_ stays -1 if the spawn failed, and kill with -1 would signal every process the user
    // is allowed to signal.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  void start_portal() {
    // Finds the bus through the environment variable that SetUp has changed.
    ASSERT_GE(sd_bus_open_user(&portal_), 0);
    ASSERT_GE(sd_bus_add_object_vtable(portal_, nullptr, "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.FileChooser", kFileChooser, &script_),
              0);
    // The name is owned before the thread starts, so a dialog opened after start_portal finds the
    // portal at once.
    ASSERT_GE(sd_bus_request_name(portal_, "org.freedesktop.portal.Desktop", 0), 0);
    serving_ = std::thread([this] {
      while (!stop_) {
        int rc = sd_bus_process(portal_, nullptr);
        // More messages may be queued, so they are worked off before waiting.
        if (rc > 0) continue;
        if (rc < 0) break;
        // Waits at most 20,000 microseconds, so stop_ is noticed within about 20 ms even on a
        // quiet bus.
        sd_bus_wait(portal_, 20'000);
      }
    });
  }
  void stop_portal() {
    stop_ = true;
    // The thread uses portal_ until it ends, so it is joined before the connection is freed.
    if (serving_.joinable()) serving_.join();
    // The call returns null, so stopping again from TearDown does nothing.
    if (portal_) portal_ = sd_bus_flush_close_unref(portal_);
  }

  kd_test::ScratchFolder dir_;
  std::string address_, saved_;
  pid_t daemon_ = -1;
  sd_bus* portal_ = nullptr;
  std::thread serving_;
  std::atomic<bool> stop_{false};
  PortalScript script_;
};

TEST_F(PortalBus, TheChosenFileComesBackDecodedWithTheFiltersSent) {
  script_.uris = {"file:///home/me/My%20Doc%C3%A9.pdf"};
  start_portal();
  DialogRequest r;
  r.filters = {{"All files", {"*"}}, {"Document", {"pdf"}}};
  const auto answer = portal_dialog(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, DialogAnswer::Kind::Chosen) << answer->error;
  // %20 becomes a space, and %C3%A9 becomes the two bytes of one accented letter.
  EXPECT_EQ(answer->path, fs::path("/home/me/My Doc\xC3\xA9.pdf"));
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.method, "OpenFile");
  EXPECT_EQ(script_.parent, "");
  ASSERT_EQ(script_.filters.size(), 2u);
  EXPECT_EQ(script_.filters[1].first, "Document");
  // The bare extension "pdf" is sent in both cases, as matching may be case-sensitive.
  EXPECT_EQ(script_.filters[1].second, (std::vector<std::string>{"*.pdf", "*.PDF"}));
}

TEST_F(PortalBus, CancelOtherEndingsAndTheOwnerWindow) {
  // Response 0 alone is not enough: an address that is not a local file has no path to give back
  // and counts as failed.
  struct Case {
    uint32_t response;
    std::vector<std::string> uris;
    DialogAnswer::Kind kind;
  } cases[] = {
      {1, {}, DialogAnswer::Kind::Cancelled},
      {2, {}, DialogAnswer::Kind::Failed},
      {0, {"sftp://host/file.pdf"}, DialogAnswer::Kind::Failed},
  };
  start_portal();
  for (const Case& c : cases) {
    {
      // Released before the dialog opens, since open_file takes the same mutex and the call would
      // otherwise never be answered.
      std::lock_guard lock(script_.mutex);
      script_.response = c.response;
      script_.uris = c.uris;
    }
    DialogRequest r;
    r.kind = DialogKind::SaveFile;
    // The window id travels as hexadecimal without a prefix, so 0x2a00007 arrives as
    // "x11:2a00007".
    r.owner_x11_window = 0x2a00007;
    const auto answer = portal_dialog(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, c.kind) << c.response;
    std::lock_guard lock(script_.mutex);
    EXPECT_EQ(script_.method, "SaveFile");
    EXPECT_EQ(script_.parent, "x11:2a00007");
  }
}

TEST_F(PortalBus, NoPortalOnTheBusLeavesItToTheDialogPrograms) {
  // The bus runs but nobody owns the portal's name. The result is an empty optional and not a
  // Failed answer, so the caller can tell an absent portal from a dialog that went wrong.
  EXPECT_FALSE(portal_dialog(DialogRequest{}).has_value());
}

}  // namespace
