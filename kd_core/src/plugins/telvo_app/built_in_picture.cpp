/*
 * Unscrambles a picture embedded in the program and opens it from memory as a MuPDF document.
 * `open_built_in_picture` treats every failure as an internal error and asserts, so callers have
 * no error case to handle.
 */
#include "plugins/telvo_app/built_in_picture.hpp"

#include "kd/assert.hpp"
#include "kd_built_in_picture_scrambled.embed.h"
#include "kd_mupdf/context.hpp"
#include "plugins/telvo_app/picture_scramble.hpp"

namespace kd_core::plugins::telvo_app {

std::span<const unsigned char> built_in_picture_block() {
  return {kd_built_in_picture_scrambled, kd_built_in_picture_scrambled_size};
}

std::vector<unsigned char> load_built_in_picture(std::span<const unsigned char> block) {
  std::vector<unsigned char> bytes(block.size());
  // Output has the same length as the input, and the embedded block itself is left untouched.
  scramble_picture(block.data(), bytes.data(), block.size());
  return bytes;
}

OwnedDocument open_built_in_picture() {
  fz_context* ctx = kd_mupdf::thread_context();
  std::vector<unsigned char> bytes = load_built_in_picture(built_in_picture_block());
  kd_mupdf::ErrorSlot slot;
  fz_buffer* buf = fz_new_buffer(ctx, bytes.size());
  // Copies the bytes, so the local vector may go when the function returns. The error slot is read
  // after each call, before the next one writes to it.
  try_append_data(ctx, buf, bytes.data(), bytes.size(), slot.out());
  auto appended = slot.take();
  KD_ASSERT(!appended, "the built-in picture could not be copied: {}",
            kd_mupdf::document_error_to_string(*appended));
  OwnedDocument doc(try_open_document_from_buffer(ctx, buf, "image/jpeg", slot.out()));
  fz_drop_buffer(ctx, buf);  // the document keeps its own reference
  auto opened = slot.take();
  // Checks the pointer as well as the slot, so a null document without a reported error is caught
  // too.
  KD_ASSERT(!opened && doc, "the built-in picture could not be opened: {}",
            opened ? kd_mupdf::document_error_to_string(*opened) : std::string("no document"));
  const int needs = try_needs_password(ctx, doc.get(), slot.out());
  auto asked = slot.take();
  KD_ASSERT(!asked && needs == 0, "the built-in picture asks for a password");
  return doc;
}

}  // namespace kd_core::plugins::telvo_app
