#pragma once
// The start of a document's load, once it is open: the window title, MuPDF's
// store emptied, a new cookie and channel, the loader task, `Document` reset
// (or inserted for the first document) with the old document's large values
// released off the frame.
#include <filesystem>
#include <string>

#include "kd/app/system.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/telvo_app/open_document_task.hpp"

namespace kd_core::plugins::telvo_app {

/// The product's name, in the window title.
inline constexpr std::string_view kProductName = "Kelvadon";

/// The title for a document at `path`: "name (path) - Kelvadon", "path -
/// Kelvadon" for a path without a file name, "Kelvadon -心-" for the built-in
/// picture. Invalid UTF-8 shows as U+FFFD.
std::string document_window_title(const std::filesystem::path& path, bool built_in_picture);

/// Maps and lists up to this size are released at once; larger ones on a
/// background task.
inline constexpr size_t kDropAtOnceLimit = 64;

/// Hands the large values of `doc` to background drops and resets it for a
/// load of `path` on `cookie` and `messages`. The old load is aborted first.
void reset_document_for_load(document::Document& doc, const std::filesystem::path& path,
                             kd_mupdf::SharedCookie cookie, document::LoaderReceiver messages);

/// What a new load's state needs from subsystems that own it (materials,
/// highlight materials, location history, camera effects): each fills in its
/// part here. `inserted` tells a first `Document` from a reset one.
void start_load_in_view_subsystems(kd::app::SystemContext& ctx, document::Document& doc, bool inserted,
                                   bool built_in_picture);

/// Starts loading the open `document` from `path`; see the file comment.
void start_document_load(kd::app::SystemContext& ctx, std::filesystem::path path, OwnedDocument document);

}  // namespace kd_core::plugins::telvo_app
