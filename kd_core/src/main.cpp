#include <memory>

#include "app.hpp"
#include "plugins/telvo_app/cli_args.hpp"
#include "kd/app/process_end.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"

int main(int argc, char** argv) {
  auto app = std::make_unique<kd::app::App>(
      kd_core::create_app(kd_core::CliArgs::parse(argc, argv), stdout, &kd_core::fonts::embedded_fonts));
  (void)app->run();
  // The windows are closed by now; what the session still had queued or
  // running is given up, what keeps the user's work is finished.
  kd::app::exit_after_run(std::move(app), 0);
}
