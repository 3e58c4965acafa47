// The desktop portal's file chooser over the session bus.
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kd/log.hpp"
#include "utils/file_dialog.hpp"

namespace kd_core::utils::file_dialog {
namespace {

constexpr kd::log::Target log{"kd_core::utils::file_dialog"};

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";

// Sends what is still queued and closes the connection, besides dropping the reference. In
// `portal_dialog` the bus is declared before the messages and the slot and so is destroyed after
// them.
struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
// Dropping the slot removes the signal match. `portal_dialog` declares it after the `Response` it
// points to, so the callback cannot run on a destroyed object.
struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// The Request object's one signal.
struct Response {
  // Ends the wait loop in `portal_dialog`; set even when the rest of the signal cannot be read.
  bool arrived = false;
  // Starts at a value that is neither success (0) nor cancel (1), so a code that was never read
  // does not pass for an answer.
  uint32_t code = 2;
  std::vector<std::string> uris;
  // A negative errno value from sd-bus, or 0 when the signal was read in full.
  int parse_error = 0;
};

// Walks the signal's dictionary of string keys and variants, keeps the strings under "uris" and
// skips other values. Each container entered has to be read to its end and left again before the
// next can be read.
int read_uris(sd_bus_message* m, Response& r) {
  int rc = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (rc < 0) return rc;
  // Entering gives 1 for another entry, 0 at the end of the array and a negative value on error,
  // hence the second check after the loop.
  while ((rc = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((rc = sd_bus_message_read(m, "s", &key)) < 0) return rc;
    if (std::strcmp(key, "uris") == 0) {
      if ((rc = sd_bus_message_enter_container(m, 'v', "as")) < 0) return rc;
      char** list = nullptr;
      // The call allocates the list and each string in it, and both belong to the caller. The
      // strings are copied and freed one by one, then the list itself.
      if ((rc = sd_bus_message_read_strv(m, &list)) < 0) return rc;
      for (char** p = list; p != nullptr && *p != nullptr; ++p) {
        r.uris.emplace_back(*p);
        free(*p);
      }
      free(list);
      if ((rc = sd_bus_message_exit_container(m)) < 0) return rc;
    } else if ((rc = sd_bus_message_skip(m, "v")) < 0) {
      return rc;
    }
    if ((rc = sd_bus_message_exit_container(m)) < 0) return rc;
  }
  if (rc < 0) return rc;
  return sd_bus_message_exit_container(m);
}

// Runs inside `sd_bus_process`, on the thread that waits in `portal_dialog`, so the `Response`
// needs no lock. A read error is stored there instead of returned, which lets the waiting function
// report it as an unreadable answer.
int on_response(sd_bus_message* m, void* user, sd_bus_error*) {
  auto& r = *static_cast<Response*>(user);
  r.arrived = true;
  int rc = sd_bus_message_read(m, "u", &r.code);
  if (rc >= 0) rc = read_uris(m, r);
  if (rc < 0) r.parse_error = rc;
  return 0;
}

// Appends {key: variant} with a string value.
int append_string_option(sd_bus_message* m, const char* key, const std::string& value) {
  return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
}

// Appends {key: variant} with a NUL-terminated byte string (the portal's
// type for file names, which need not be UTF-8).
int append_bytes_option(sd_bus_message* m, const char* key, const std::string& value) {
  int rc = sd_bus_message_open_container(m, 'e', "sv");
  if (rc >= 0) rc = sd_bus_message_append(m, "s", key);
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'v', "ay");
  // The length counts the terminating NUL: "/tmp" goes out as 5 bytes.
  if (rc >= 0) rc = sd_bus_message_append_array(m, 'y', value.c_str(), value.size() + 1);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

// Builds one options entry: the key, then a variant holding an array of (name, array of (kind,
// pattern)). After the first failure the `rc` checks skip every later step, so the first error is
// the one returned. Containers close in the reverse order of opening.
int append_filters(sd_bus_message* m, const std::vector<FileFilter>& filters) {
  int rc = sd_bus_message_open_container(m, 'e', "sv");
  if (rc >= 0) rc = sd_bus_message_append(m, "s", "filters");
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'v', "a(sa(us))");
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(sa(us))");
  for (const FileFilter& f : filters) {
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'r', "sa(us)");
    if (rc >= 0) rc = sd_bus_message_append(m, "s", f.name.c_str());
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(us)");
    // Kind 0: a glob pattern.
    for (const std::string& p : filter_patterns(f))
      if (rc >= 0) rc = sd_bus_message_append(m, "(us)", uint32_t(0), p.c_str());
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    if (rc >= 0) rc = sd_bus_message_close_container(m);
  }
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

// The errors that say no portal (or no file chooser) is there to ask.
bool portal_missing(const sd_bus_error& e) {
  // A reply that never came or timed out counts as no portal too, so the caller falls back to the
  // dialog programs instead of showing an error.
  for (const char* name : {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_OBJECT,
                           SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY,
                           SD_BUS_ERROR_TIMEOUT, "org.freedesktop.DBus.Error.Spawn.ChildExited",
                           "org.freedesktop.DBus.Error.Spawn.Failed", "org.freedesktop.DBus.Error.Spawn.ServiceNotFound"})
    if (sd_bus_error_has_name(&e, name)) return true;
  return false;
}

// Works out the request object's path before the portal has named it. Sender ":1.42" and token
// "t_0" give a path ending in "/request/1_42/t_0".
std::string handle_path(const char* unique_name, const std::string& token) {
  // ":1.42" becomes "1_42".
  std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

// None sends the caller on to zenity and is returned only before a portal has accepted the
// request. From then on a dialog may be on screen, so trouble is reported as `failed` and no
// second dialog opens.
std::optional<DialogAnswer> portal_dialog(const DialogRequest& request) {
  sd_bus* raw = nullptr;
  // Opens a connection for this dialog alone, so dialogs on different threads do not share one.
  if (sd_bus_open_user(&raw) < 0) return std::nullopt;
  Bus bus(raw);
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &unique) < 0) return std::nullopt;

  static std::atomic<uint32_t> counter{0};
  // The process id and a counter keep tokens apart, also between dialogs opened at the same moment
  // by several threads.
  const std::string token = "kelvadon" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  std::string expected = handle_path(unique, token);

  // Listen before asking, so a quick answer is not missed.
  Response response;
  sd_bus_slot* raw_slot = nullptr;
  if (sd_bus_match_signal(bus.get(), &raw_slot, nullptr, expected.c_str(), "org.freedesktop.portal.Request",
                          "Response", on_response, &response) < 0)
    return std::nullopt;
  Slot match(raw_slot);

  sd_bus_message* raw_call = nullptr;
  const bool save = request.kind == DialogKind::SaveFile;
  if (sd_bus_message_new_method_call(bus.get(), &raw_call, kPortal, kPortalPath, kFileChooser,
                                     save ? "SaveFile" : "OpenFile") < 0)
    return std::nullopt;
  Message call(raw_call);
  const std::string parent =
      request.owner_x11_window ? "x11:" + fmt::format("{:x}", *request.owner_x11_window) : std::string();
  // The parent window is written in hexadecimal, so window 255 becomes "x11:ff"; an empty string
  // means no parent.
  int rc = sd_bus_message_append(call.get(), "ss", parent.c_str(), request.title.value_or("").c_str());
  if (rc >= 0) rc = sd_bus_message_open_container(call.get(), 'a', "{sv}");
  if (rc >= 0) rc = append_string_option(call.get(), "handle_token", token);
  // The "b" type is read from the argument list as an `int`, hence the conversion.
  if (rc >= 0) rc = sd_bus_message_append(call.get(), "{sv}", "modal", "b", int(request.owner_x11_window.has_value()));
  if (rc >= 0 && !request.filters.empty()) rc = append_filters(call.get(), request.filters);
  if (rc >= 0 && save && request.file_name) rc = append_string_option(call.get(), "current_name", *request.file_name);
  if (rc >= 0 && request.folder) rc = append_bytes_option(call.get(), "current_folder", request.folder->string());
  if (rc >= 0) rc = sd_bus_message_close_container(call.get());
  if (rc < 0) return DialogAnswer::failed("cannot build the desktop portal's request: " + std::string(strerror(-rc)));

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  // Timeout 0 means the library's default. It covers only the portal's acceptance of the request;
  // the user's choice comes later as a signal.
  rc = sd_bus_call(bus.get(), call.get(), 0, &error, &raw_reply);
  Message reply(raw_reply);
  if (rc < 0) {
    // A failed call that left no D-Bus error has no refusal to report and also counts as a missing
    // portal.
    const bool missing = portal_missing(error) || !sd_bus_error_is_set(&error);
    // The text is copied because freeing the error releases its message.
    std::string text = error.message != nullptr ? error.message : strerror(-rc);
    sd_bus_error_free(&error);
    if (missing) return std::nullopt;
    return DialogAnswer::failed("The desktop portal refused the file dialog: " + text);
  }
  const char* handle = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &handle) < 0)
    return DialogAnswer::failed("The desktop portal answered the file dialog request with no request object");
  if (expected != handle) {
    // An older portal chose its own object path.
    expected = handle;
    // The old match goes first, so at most one match feeds `response`.
    match.reset();
    raw_slot = nullptr;
    if (sd_bus_match_signal(bus.get(), &raw_slot, nullptr, expected.c_str(), "org.freedesktop.portal.Request",
                            "Response", on_response, &response) < 0)
      return DialogAnswer::failed("cannot listen for the desktop portal's answer");
    match.reset(raw_slot);
  }

  while (!response.arrived) {
    rc = sd_bus_process(bus.get(), nullptr);
    if (rc < 0) return DialogAnswer::failed("The session bus failed while the file dialog was open: " +
                                            std::string(strerror(-rc)));
    // A positive result means something was handled and more may be queued, so `arrived` is
    // checked and processing goes on. Only at 0 is there nothing left and waiting right.
    if (rc > 0) continue;
    // Waits without a time limit, since the user may leave the dialog open. A signal to the
    // process only causes another round.
    rc = sd_bus_wait(bus.get(), UINT64_MAX);
    if (rc < 0 && rc != -EINTR)
      return DialogAnswer::failed("The session bus failed while the file dialog was open: " +
                                  std::string(strerror(-rc)));
  }
  // Checked before the code, which may still hold its starting value when reading failed.
  if (response.parse_error < 0)
    return DialogAnswer::failed("The desktop portal's answer could not be read: " +
                                std::string(strerror(-response.parse_error)));
  switch (response.code) {
    case 0:
      break;
    case 1:
      return DialogAnswer::cancelled();
    default:
      return DialogAnswer::failed("The desktop portal ended the file dialog without an answer");
  }
  // Success without a location leaves nothing to open, so it is treated like a cancel. Otherwise
  // only the first location is used.
  if (response.uris.empty()) return DialogAnswer::cancelled();
  if (auto path = file_uri_to_path(response.uris.front())) return DialogAnswer::chosen(std::move(*path));
  log.warn("the desktop portal answered with a location that is not a local file: {}", response.uris.front());
  return DialogAnswer::failed("The chosen location is not a local file: " + response.uris.front());
}

}  // namespace kd_core::utils::file_dialog
