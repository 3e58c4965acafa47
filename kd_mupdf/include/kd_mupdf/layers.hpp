#pragma once
// Optional-content groups told apart by their object, not by their name.
//
// MuPDF hands the device a group's name when its content begins, so two
// groups of one name (two merged files' "Layer 1") would be one layer. Each
// group the PDF lists is renamed in memory to a tag of its own first:
//
//   groups "Layer 1", "Layer 1", "Notes"  ->  names "kd-layer-0", "kd-layer-1",
//   "kd-layer-2"; {kd-layer-0: Layer 1, kd-layer-1: Layer 1, kd-layer-2: Notes}
#include <string>
#include <unordered_map>

#include "kd_mupdf/wrappers.h"

namespace kd_mupdf {

/// The name to show for each tag the device may be given.
using LayerNames = std::unordered_map<std::string, std::string>;

/// Tags every named group the PDF lists and returns the tags' names; empty
/// for another kind of document. Runs before any page of the document does,
/// on the thread that runs them.
LayerNames tag_layer_groups(fz_context* ctx, fz_document* doc);

}  // namespace kd_mupdf
