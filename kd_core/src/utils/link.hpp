#pragma once
// A link as the document keeps it and the link follower reads it.
#include <array>
#include <cstdint>
#include <string>

#include "utils/actions.hpp"

namespace kd_core::utils {

/// A view of a page of the document.
struct LinkTarget {
  LinkTargetKind kind = LinkTargetKind::Fit;
  std::array<float, 4> params{};
  uint64_t page = 0;
};

/// One link of a page.
struct PageLink {
  /// 0 internal, 1 external; 2 internal but unresolved (no usable target).
  uint32_t kind = 0;
  LinkTarget target;
  std::string uri;
  std::array<float, 4> rect{};
};

}  // namespace kd_core::utils
