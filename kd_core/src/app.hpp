#pragma once
// Building the application: the command line, the worker pools, the default
// plugin group with the program's own log and window set-up, and every plugin
// of the program in its fixed order.
#include <cstddef>
#include <cstdio>

#include "plugins/telvo_app/cli_args.hpp"
#include "kd/app/app.hpp"
#include "kd/app/core_plugins.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"

namespace kd_core {

/// Worker pools for n logical processors: no I/O threads, max(n - 2, 2) async
/// compute threads and 2 compute threads.
kd::app::TaskPoolOptions telvo_task_pool_options(std::size_t logical_processors);

/// The framework's default group with the pool settings, the program's log in
/// place of the framework's, and the windowing layer without a window of its own.
kd::app::PluginGroupBuilder telvo_default_plugins(const CliArgs& args);

/// The assembled application. With "--version" the version line goes to
/// `version_out` and the application is empty: running it does nothing. The UI
/// draws with `fonts` (the font library's list), else with the toolkit's font.
kd::app::App create_app(const CliArgs& args, std::FILE* version_out = stdout,
                        plugins::telvo_app::ui::FontSource fonts = nullptr);

}  // namespace kd_core
