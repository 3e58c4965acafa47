#pragma once
// Every way of opening a document ends in one request, `Action<LoadDocument>`,
// served by `load_document` in `HandleActions`. It opens the file on a task
// and never waits for it: the answer is polled each frame, a "Loading..."
// window appears after 0.2 s, an encrypted document gets the password prompt,
// a failure the error window, and an open document goes to the load start.
// A request is served at once in every state and replaces whatever was going.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kd/app/app.hpp"
#include "kd/app/channel.hpp"
#include "kd_mupdf/error.hpp"
#include "plugins/telvo_app/open_document_task.hpp"
#include "plugins/telvo_app/password_prompt.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app {

using utils::LoadDocument;

/// The error window's messages.
inline constexpr std::string_view kOpenErrorMessage = "An error occurred while trying to open the document";
inline constexpr std::string_view kDecryptErrorMessage = "An error occurred while trying to decrypt the document";

/// How long an open may take before the waiting window shows.
inline constexpr std::chrono::nanoseconds kWaitingWindowDelay{200'000'000};

/// `load_document`'s own state between frames.
namespace load_state {
struct Idle {};
struct Opening {
  kd::app::Receiver<OpenResult> receiver;
  std::filesystem::path path;
  std::chrono::steady_clock::time_point started;
};
struct PasswordPrompt {
  std::filesystem::path path;
  PasswordFields fields;
  OwnedDocument document;
};
struct Opened {
  std::filesystem::path path;
  OwnedDocument document;
  bool built_in = false;  // the program's own picture, which is never listed
};
struct OpenError {
  kd_mupdf::DocumentError error;
};
struct DecryptError {
  kd_mupdf::DocumentError error;
};
}  // namespace load_state

using LoadState =
    std::variant<load_state::Idle, load_state::Opening, load_state::PasswordPrompt, load_state::Opened,
                 load_state::OpenError, load_state::DecryptError>;

/// The working directory when the application was built, which a relative
/// command-line path is taken against.
struct StartUpDirectory {
  std::filesystem::path path;
};

/// An open of the command line's document begun while the application was
/// still being built; the first request for its path takes it over.
struct CommandLineOpen {
  load_state::Opening opening;
};

/// Startup: the command line's document becomes the first request, made
/// absolute against `StartUpDirectory`.
void load_from_command_line(kd::app::SystemContext& ctx);

/// `HandleActions`: serves the request; see the file comment.
void load_document(kd::app::SystemContext& ctx);

/// Registers the request and adds `load_from_command_line` and `load_document`.
class LoaderPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

/// Starts opening the command line's document as soon as the pools and the
/// event loop's proxy exist, so that the file is open by the first frame
/// instead of being asked for only then. Without either it does nothing.
class OpenFromCommandLinePlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app
