#include "plugins/telvo_app/load_document.hpp"

#include <system_error>

#include "plugins/telvo_app/cli_args.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/telvo_app/built_in_picture.hpp"
#include "plugins/telvo_app/load_start.hpp"
#include "plugins/telvo_app/load_windows.hpp"
#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "utils/executable_path.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_app::load_document"};

struct LoadDocumentLocal {
  LoadState state;
};

load_state::Opening spawn_open(const kd::app::World& world, std::filesystem::path path) {
  auto [sender, receiver] = kd::app::bounded_channel<OpenResult>(1);
  const auto started = std::chrono::steady_clock::now();
  kd::window::EventLoopProxy wake;
  if (const auto* proxy = world.get_resource<kd::window::EventLoopProxy>()) wake = *proxy;
  spawn_load_document_task(std::move(sender), std::move(wake), path);
  return load_state::Opening{std::move(receiver), std::move(path), started};
}

void begin_open(kd::app::SystemContext& ctx, LoadState& state, std::filesystem::path path) {
  // An early open of another path is dropped like any open a request replaces.
  std::optional<CommandLineOpen> early = ctx.world().remove_resource<CommandLineOpen>();
  if (utils::is_executable_path(path)) {
    // The program's own file: the picture it carries, from memory, at once.
    state = load_state::Opened{std::move(path), open_built_in_picture(), /*built_in=*/true};
    return;
  }
  // Whatever was going is dropped: an older open's answer goes nowhere, a
  // prompt's document is closed, an error window disappears.
  if (early && early->opening.path == path) {
    state = std::move(early->opening);
    return;
  }
  state = spawn_open(ctx.world(), std::move(path));
}

void insert_start_up_directory(kd::app::App& app) {
  if (app.world().contains_resource<StartUpDirectory>()) return;
  std::error_code ec;
  app.insert_resource(StartUpDirectory{std::filesystem::current_path(ec)});
}

std::optional<std::filesystem::path> command_line_path(const kd::app::World& world) {
  const auto* args = world.get_resource<CliArgs>();
  if (args == nullptr || !args->path) return std::nullopt;
  std::filesystem::path path = *args->path;
  const auto* start = world.get_resource<StartUpDirectory>();
  // Without a working directory to resolve against it stays as written.
  if (path.is_relative() && start != nullptr && !start->path.empty()) path = start->path / path;
  return path;
}

void request_short_wait(kd::app::SystemContext& ctx) {
  ctx.world().init_resource<window::UpdateModeManager>().write().short_wait = true;
}

void poll_opening(kd::app::SystemContext& ctx, LoadState& state, bool has_ui) {
  auto& opening = std::get<load_state::Opening>(state);
  auto got = opening.receiver.try_recv();
  if (!got.ok()) {
    KD_ASSERT(got.error() == kd::app::TryRecvError::Empty, "the open task ended without an answer");
    // Frames keep coming while waiting, so the waiting window can appear and spin.
    request_short_wait(ctx);
    auto elapsed = std::chrono::steady_clock::now() - opening.started;
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = {};
    if (elapsed >= kWaitingWindowDelay && has_ui && show_waiting_window()) state = load_state::Idle{};
    return;
  }
  OpenResult result = std::move(got).value();
  if (!result.ok()) {
    log.error("Failed to open document: {}", kd_mupdf::document_error_to_string(result.error()));
    state = load_state::OpenError{std::move(result).error()};
    return;
  }
  OpenedDocument opened = std::move(result).value();
  std::filesystem::path path = std::move(opening.path);
  if (opened.needs_password) {
    state = load_state::PasswordPrompt{std::move(path), PasswordFields{}, std::move(opened.document)};
  } else {
    state = load_state::Opened{std::move(path), std::move(opened.document)};
  }
}

void run_password_prompt(LoadState& state) {
  auto& prompt = std::get<load_state::PasswordPrompt>(state);
  const PasswordAnswer answer = password_window(prompt.fields);
  if (answer == PasswordAnswer::None) return;
  if (answer == PasswordAnswer::Cancel) {
    state = load_state::Idle{};
    return;
  }
  auto accepted = authenticate(prompt.document.get(), prompt.fields.password);
  if (!accepted.ok()) {
    log.error("Failed to authenticate document: {}", kd_mupdf::document_error_to_string(accepted.error()));
    state = load_state::DecryptError{std::move(accepted).error()};
    return;
  }
  if (!*accepted) {
    prompt.fields.incorrect = true;
    prompt.fields.focus_field = true;
    return;
  }
  // Only now can the pages be counted.
  if (auto pages = require_pages(kd_mupdf::thread_context(), prompt.document.get()); !pages) {
    log.error("Failed to open document: {}", kd_mupdf::document_error_to_string(pages.error()));
    state = load_state::OpenError{std::move(pages).error()};
    return;
  }
  state = load_state::Opened{std::move(prompt.path), std::move(prompt.document)};
}

}  // namespace

void load_from_command_line(kd::app::SystemContext& ctx) {
  std::optional<std::filesystem::path> path = command_line_path(ctx.world());
  if (!path) return;
  ctx.world().init_resource<utils::Action<LoadDocument>>().write().set(LoadDocument{std::move(*path)});
}

void load_document(kd::app::SystemContext& ctx) {
  LoadState& state = ctx.local<LoadDocumentLocal>().state;
  kd::app::World& world = ctx.world();

  // 1-2. A request replaces whatever was going.
  auto* action = world.get_resource_untracked<utils::Action<LoadDocument>>();
  if (action != nullptr && action->is_pending()) {
    std::optional<LoadDocument> request = world.resource_mut<utils::Action<LoadDocument>>().take();
    begin_open(ctx, state, std::move(request->path));
  }
  // 3.
  if (std::holds_alternative<load_state::Idle>(state)) return;

  // 4. The windows need the UI; without it their states wait.
  const bool has_ui = primary_ui_context(ctx) != nullptr;

  // 5-8, each acting on what the step before made of the state.
  if (std::holds_alternative<load_state::Opening>(state)) poll_opening(ctx, state, has_ui);
  if (std::holds_alternative<load_state::PasswordPrompt>(state) && has_ui) run_password_prompt(state);
  if (auto* opened = std::get_if<load_state::Opened>(&state)) {
    std::filesystem::path path = std::move(opened->path);
    OwnedDocument document = std::move(opened->document);
    const bool built_in = opened->built_in;
    state = load_state::Idle{};
    // Only a path whose document opened is worth opening again from the list.
    if (auto* recent = world.get_resource_mut<RecentFiles>(); recent != nullptr && !built_in) recent->add(path);
    start_document_load(ctx, std::move(path), std::move(document));
    return;
  }
  // A window waiting for the user needs no frames of its own: the UI asks
  // for the second frame of a window fitted to its contents, and typing or
  // clicking wakes the loop.
  if (has_ui) {
    if (auto* failed = std::get_if<load_state::OpenError>(&state)) {
      if (show_error_window(kOpenErrorMessage, kd_mupdf::document_error_to_string(failed->error)))
        state = load_state::Idle{};
    } else if (auto* decrypt = std::get_if<load_state::DecryptError>(&state)) {
      if (show_error_window(kDecryptErrorMessage, kd_mupdf::document_error_to_string(decrypt->error)))
        state = load_state::Idle{};
    }
  }
}

void LoaderPlugin::build(kd::app::App& app) {
  app.init_resource<utils::Action<LoadDocument>>();
  insert_start_up_directory(app);
  app.add_systems(kd::app::Startup, KD_SYSTEM(load_from_command_line));
  app.add_systems(HandleActions, KD_SYSTEM(load_document).on_main_thread());
}

void OpenFromCommandLinePlugin::build(kd::app::App& app) {
  const kd::app::World& world = app.world();
  if (kd::app::AsyncComputeTaskPool::try_get() == nullptr || !world.contains_resource<kd::window::EventLoopProxy>())
    return;
  insert_start_up_directory(app);
  std::optional<std::filesystem::path> path = command_line_path(world);
  if (!path || utils::is_executable_path(*path)) return;
  app.insert_resource(CommandLineOpen{spawn_open(world, std::move(*path))});
}

}  // namespace kd_core::plugins::telvo_app
