#pragma once
// What background work on a document reports to the main world.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kd/app/channel.hpp"
#include "plugins/document/common/page_meshes.hpp"
#include "plugins/document/common/parked_assets.hpp"
#include "plugins/document/common/links.hpp"
#include "plugins/document/common/progress.hpp"

namespace kd_core::plugins::document {

struct PagesMessage {
  SharedProgress progress;
};
struct PageBoundsMessage {
  std::array<float, 4> rect{};
  uint64_t page = 0;
};
struct NewLayerMessage {
  std::string name;
  uint64_t id = 0;
  uint64_t parent = 0;
};
struct LinksMessage {
  std::shared_ptr<PageLinkTree> links;
  uint64_t page = 0;
};
struct OutlineMessage {
  std::vector<OutlineEntry> entries;
};
struct TextIndex;
/// A page's text index.
struct PageTextMessage {
  std::shared_ptr<const TextIndex> text;
  uint64_t page = 0;
};
/// The whole document's text index, once every page has given its text.
struct DocumentTextMessage {
  std::shared_ptr<const TextIndex> text;
};

/// A mesh result packed on its worker (when the settings ask for it).
struct ParkedResultMessage {
  SharedParkedResult result;
  uint64_t page = 0;
};

/// A mesh result of the page shown as a parking load starts, sent as it is:
/// the document packs it when the page is away from the view.
struct ShownPageResultMessage {
  PageResult result;
  uint64_t page = 0;
};

/// One report of the load.
using LoaderMessage = std::variant<PagesMessage, PageBoundsMessage, NewLayerMessage, SolidMeshMessage, LineMeshMessage,
                                   ImageMeshesMessage, GlyphMeshesMessage, TransparentMeshesMessage, PageTextMessage,
                                   DocumentTextMessage, LinksMessage, OutlineMessage, ParkedResultMessage,
                                   ShownPageResultMessage>;

using LoaderSender = kd::app::Sender<LoaderMessage>;
using LoaderReceiver = kd::app::Receiver<LoaderMessage>;

/// Sends and ignores a receiver that is gone: the load was replaced.
inline void report(const LoaderSender& sender, LoaderMessage message) {
  (void)sender.send(std::move(message));
}

}  // namespace kd_core::plugins::document
