#pragma once
// A `Document` resource loaded to the end by the real loader from PDF bytes,
// with the per-frame document update driven by hand (no window, no first fit).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kd/app/channel.hpp"
#include "kd/app/world.hpp"
#include "kd_mupdf/context.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/loading/loader.hpp"
#include "utils/actions.hpp"
#include "support/wait_until.hpp"

namespace kd_test {

/// Inserts a `Document` named `name` for `pdf` into `world` and waits (at most a
/// minute) until its load has ended. The task pools must be running.
inline kd_core::plugins::document::Document& load_document(kd::app::World& world, const std::string& pdf,
                                                           const std::string& name) {
  namespace doc = kd_core::plugins::document;
  fz_document* opened = open_pdf(pdf);
  EXPECT_NE(opened, nullptr);
  auto [tx, rx] = kd::app::channel<doc::LoaderMessage>();
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  world.insert_resource(doc::Document(name, cookie, std::move(rx)));
  doc::spawn_loader(doc::LoaderInput{std::move(tx), kd_mupdf::share_document(opened), {}, cookie, {}});
  doc::Document& d = world.resource_mut<doc::Document>();
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  doc::UpdateModeFlags flags;
  EXPECT_TRUE(wait_until([&] { return d.load_state != doc::LoadState::Loading; },
                         [&] { doc::document_update(d, 0.0f, false, fit, flags); }))
      << "the document never loaded";
  return d;
}

}  // namespace kd_test
