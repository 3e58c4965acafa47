#include "plugins/telvo_app/load_start.hpp"

#include <optional>

#include "plugins/telvo_app/cli_args.hpp"
#include "kd/log.hpp"
#include "kd/window/window.hpp"
#include "kd_mupdf/error.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_render/size_limits.hpp"
#include "utils/background_drop.hpp"
#include "utils/executable_path.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_app::load_document"};

std::string lossy(const std::string& bytes) { return kd_mupdf::lossy_utf8(bytes.c_str()); }

void set_primary_title(kd::app::World& world, const std::string& title) {
  auto windows = world.query<kd::window::Window, kd::window::PrimaryWindow>();
  if (windows.size() != 1) return;
  world.get_mut<kd::window::Window>(std::get<0>(windows.front()))->title = title;
}

}  // namespace

std::string document_window_title(const std::filesystem::path& path, bool built_in_picture) {
  if (built_in_picture) return std::string(kProductName) + " -\xE5\xBF\x83-";
  const std::string whole = lossy(path.native());
  // A last component that is a name; "/" and paths ending in ".." have none.
  const std::filesystem::path name = path.filename();
  if (!name.empty() && name != "." && name != "..")
    return lossy(name.native()) + " (" + whole + ") - " + std::string(kProductName);
  return whole + " - " + std::string(kProductName);
}

void reset_document_for_load(document::Document& doc, const std::filesystem::path& path,
                             kd_mupdf::SharedCookie cookie, document::LoaderReceiver messages) {
  using utils::drop::drop_in_background;
  // The old load stops before anything it reports to is released.
  if (doc.cookie) doc.cookie->abort();
  if (doc.layers.size() > kDropAtOnceLimit) drop_in_background(std::move(doc.layers));
  drop_in_background(std::move(doc.links));
  doc.links = {};
  if (doc.outline && doc.outline->size() > kDropAtOnceLimit) {
    drop_in_background(std::move(*doc.outline));
    doc.outline.reset();
  }
  doc.reset(path.string(), std::move(cookie), std::move(messages));
}

void start_document_load(kd::app::SystemContext& ctx, std::filesystem::path path, OwnedDocument document) {
  kd::app::World& world = ctx.world();
  const bool built_in = utils::is_executable_path(path);
  set_primary_title(world, document_window_title(path, built_in));

  const auto* app_settings = world.get_resource<settings::AppSettings>();
  const settings::AppSettings defaults;
  // The GPU's limits, published before the first frame; without a GPU (tests)
  // the loader's own defaults.
  const document::TessellationSettings fallback;
  const auto* texture = world.get_resource<telvo_render::MaxTextureSize>();
  const auto* mesh = world.get_resource<telvo_render::MaxMeshBufferSize>();
  const auto* storage = world.get_resource<telvo_render::MaxStorageBufferSize>();
  document::TessellationSettings tess = document::tessellation_settings(
      app_settings ? *app_settings : defaults, texture ? texture->value : fallback.max_texture_size[0],
      mesh ? mesh->value : fallback.max_mesh_buffer_size, storage ? storage->value : fallback.max_storage_buffer_size);

  // What the previous document left cached in MuPDF goes before the new load fills it.
  fz_empty_store(kd_mupdf::thread_context());
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  auto [sender, receiver] = kd::app::channel<document::LoaderMessage>();
  kd_mupdf::SharedDocument shared = kd_mupdf::share_document(document.release());
  // No post-processor given: the loader's own builds each page's meshes.
  document::spawn_loader(document::LoaderInput{std::move(sender), std::move(shared), tess, cookie, {}});
  log.info("Opened document {}", lossy(path.native()));

  if (auto* doc = world.get_resource_mut<document::Document>()) {
    reset_document_for_load(*doc, path, std::move(cookie), std::move(receiver));
    start_load_in_view_subsystems(ctx, *doc, false, built_in);
  } else {
    document::Document fresh(path.string(), std::move(cookie), std::move(receiver));
    start_load_in_view_subsystems(ctx, fresh, true, built_in);
    ctx.commands().insert_resource(std::move(fresh));
  }
  // The loader's messages post no wake-up: frames come from the update mode
  // that document_update asks for while it loads. It ran earlier in this frame,
  // on the document as it was (at rest, for a reload), so the next frame is asked
  // for here, or the loop would sleep until some input arrived.
  world.init_resource<window::UpdateModeManager>().write().continuous = true;
}

}  // namespace kd_core::plugins::telvo_app
