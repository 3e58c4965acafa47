#pragma once
// The running program's own file, and whether a path names it.
#include <filesystem>
#include <optional>

namespace kd_core::utils {

/// The running executable, from /proc/self/exe; none when it cannot be read.
/// A file replaced since start-up still counts (its " (deleted)" mark is cut).
std::optional<std::filesystem::path> executable_path();

/// True when `path` names the running executable: the same file where both
/// exist (links and other spellings included), else the same components.
bool is_executable_path(const std::filesystem::path& path);

/// True when two paths have the same components: the same root, the same names
/// compared as byte strings, runs of slashes counted as one, "." names other
/// than a leading one and a trailing slash ignored. Nothing is resolved.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

/// The comparison behind `is_executable_path`, for a given executable.
bool names_same_file(const std::filesystem::path& path, const std::filesystem::path& executable);

}  // namespace kd_core::utils
