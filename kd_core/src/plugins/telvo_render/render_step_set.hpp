#pragma once
// The program's own sets of the render schedule, apart from the render root
// so that the plugins which put systems in them need not include it.
#include "kd/app/system.hpp"

namespace kd_core::plugins::telvo_render {

/// The program's own sets of the render schedule; they carry no order among
/// themselves beyond what their systems declare.
namespace RenderStepSet {
inline const kd::app::SystemSet PrepareImages{"RenderStepSet::PrepareImages"};
inline const kd::app::SystemSet PrepareMaterials{"RenderStepSet::PrepareMaterials"};
inline const kd::app::SystemSet PrepareMeshes{"RenderStepSet::PrepareMeshes"};
inline const kd::app::SystemSet PrepareStorageBuffers{"RenderStepSet::PrepareStorageBuffers"};
inline const kd::app::SystemSet Enqueue{"RenderStepSet::Enqueue"};
inline const kd::app::SystemSet PostRender{"RenderStepSet::PostRender"};
}  // namespace RenderStepSet

}  // namespace kd_core::plugins::telvo_render
