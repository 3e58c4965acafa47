#include "app.hpp"
#include "cli_args.hpp"

int main(int argc, char** argv) {
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argc, argv));
  (void)app.run();
  return 0;
}
