#include "app.hpp"
#include "cli_args.hpp"
#include "kd/app/global_task_pools.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"

int main(int argc, char** argv) {
  {
    kd::app::App app =
        kd_core::create_app(kd_core::CliArgs::parse(argc, argv), stdout, &kd_core::fonts::embedded_fonts);
    (void)app.run();
  }
  // The pools end while the log still writes; a task that does not end in
  // time is left behind as the process ends.
  kd::app::exit_after_tasks(0);
}
