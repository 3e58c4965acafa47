#pragma once
// Type identities and readable type names, used to key resources, components,
// plugins and locals without RTTI lookups in hot paths.
#include <cstdint>
#include <string>
#include <typeinfo>
#include <string_view>
#include <type_traits>

namespace kd::app {

/// An opaque identity of a C++ type (cv-qualifiers ignored).
using TypeKey = const void*;

namespace detail {
template <class T>
struct TypeKeyTag {
  static constexpr char id = 0;
};
}  // namespace detail

/// The identity of T; equal for equal types, distinct otherwise.
template <class T>
constexpr TypeKey type_key() {
  return &detail::TypeKeyTag<std::remove_cv_t<T>>::id;
}

/// The compiler's readable name of T, e.g. "kd_core::AppSettings". Static storage.
template <class T>
constexpr std::string_view type_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  const auto start = f.find("T = ");
  if (start == std::string_view::npos) return f;
  f.remove_prefix(start + 4);
  const auto end = f.find_first_of(";]");
  return end == std::string_view::npos ? f : f.substr(0, end);
}

/// The demangled name of a type as the runtime reports it (plugin names use it).
std::string demangled_type_name(const std::type_info& type);

/// A change tick: the world's counter at the time of a write or a system run.
using Tick = std::uint64_t;

/// When a value (resource or component) was added and last changed.
struct ChangeTicks {
  Tick added = 0;
  Tick changed = 0;
  /// Added after `since` (a system's or condition's last run).
  bool is_added(Tick since) const { return added > since; }
  /// Changed (or added) after `since`.
  bool is_changed(Tick since) const { return changed > since; }
};

}  // namespace kd::app
