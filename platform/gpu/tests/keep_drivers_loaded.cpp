// Test executables keep the Vulkan drivers loaded until the process ends. The
// loader unloads a driver with its instance, and the leak checker then finds
// the driver's still-held allocations with no module to name them by: they
// look like leaks of ours. Resident drivers keep them reachable.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

struct KeepDriversLoaded {
  KeepDriversLoaded() {
    std::error_code ec;
    for (const char* dir : {"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d"}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::smatch m;
        const std::string s = text.str();
        if (std::regex_search(s, m, std::regex("\"library_path\"\\s*:\\s*\"([^\"]+)\"")))
          dlopen(m[1].str().c_str(), RTLD_NOW | RTLD_NODELETE);
      }
    }
  }
} const keep_drivers_loaded;

}  // namespace
