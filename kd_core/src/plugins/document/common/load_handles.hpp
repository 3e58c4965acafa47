#pragma once
// The handles every stage of one load passes on.
#include <memory>

#include "kd_mupdf/context.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/loader_message.hpp"
#include "plugins/document/common/progress.hpp"

namespace kd_core::plugins::document {

struct TessellationShared;

/// One load's sender, document, settings, shared state, cookie and progress,
/// handed from the device to its tasks and on to post-processing.
struct LoadHandles {
  LoaderSender sender;
  kd_mupdf::SharedDocument document;
  TessellationSettings settings;
  std::shared_ptr<TessellationShared> shared;
  kd_mupdf::SharedCookie cookie;
  SharedProgress progress;

  /// This bundle alone, to copy on to the next stage.
  const LoadHandles& handles() const { return *this; }
};

}  // namespace kd_core::plugins::document
