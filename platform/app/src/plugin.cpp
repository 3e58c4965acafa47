#include "kd/app/plugin.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "kd/app/app.hpp"

namespace kd::app {

bool Plugin::ready(App&) { return true; }
void Plugin::finish(App&) {}
void Plugin::cleanup(App&) {}

std::string Plugin::name() const { return demangled_type_name(typeid(*this)); }

std::string demangled_type_name(const std::type_info& type) {
  const char* raw = type.name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled != nullptr) ? demangled : raw;
  std::free(demangled);
  return out;
}

std::size_t PluginGroupBuilder::find(TypeKey key) const {
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].key == key) return i;
  return npos;
}

std::size_t PluginGroupBuilder::index_of(TypeKey key, std::string_view name) const {
  const std::size_t i = find(key);
  KD_ASSERT(i != npos, "plugin {} is not a member of the group {}", name, group_name_);
  return i;
}

void PluginGroupBuilder::upsert(TypeKey key, std::unique_ptr<Plugin> plugin, std::size_t at) {
  const std::size_t existing = find(key);
  if (existing != npos) {
    // Re-adding a member moves it to the requested position (or keeps its place
    // for a plain `add`), with the new settings.
    if (at == npos) {
      members_[existing].plugin = std::move(plugin);
      members_[existing].enabled = true;
      return;
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(existing));
    if (existing < at) --at;
  }
  Member m{key, std::move(plugin), true};
  if (at == npos || at >= members_.size())
    members_.push_back(std::move(m));
  else
    members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
}

std::vector<std::string> PluginGroupBuilder::enabled_names() const {
  std::vector<std::string> out;
  for (const auto& m : members_)
    if (m.enabled) out.push_back(m.plugin->name());
  return out;
}

void PluginGroupBuilder::finish(App& app) {
  auto members = std::move(members_);
  members_.clear();
  for (auto& m : members)
    if (m.enabled) app.add_boxed_plugin(std::move(m.plugin));
}

}  // namespace kd::app
