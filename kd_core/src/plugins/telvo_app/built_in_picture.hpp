#pragma once
// The picture the executable carries inside itself, opened when the program is
// asked to open its own executable.
#include <span>
#include <vector>

#include "kd/result.hpp"
#include "kd_mupdf/error.hpp"
#include "plugins/telvo_app/open_document_task.hpp"

namespace kd_core::plugins::telvo_app {

/// The stored block, scrambled, as the build embedded it.
std::span<const unsigned char> built_in_picture_block();

/// The picture's JPEG bytes, unscrambled from `block` into a new vector.
std::vector<unsigned char> load_built_in_picture(std::span<const unsigned char> block);

/// Opens the picture from memory on the calling thread's MuPDF context. It is
/// the program's own data: a failure is an internal error.
OwnedDocument open_built_in_picture();

}  // namespace kd_core::plugins::telvo_app
