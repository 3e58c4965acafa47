/*
 * Runs a real load of a five-page PDF through an app that has DocumentPlugin added. The loader
 * sends messages into a channel whose receiving end lives in the world's Document, and repeated
 * app updates move that Document out of the Loading state. The task pools are started before the
 * app is built and shut down last.
 */
#include <gtest/gtest.h>

#include "support/pdf_documents.hpp"

#include <chrono>
#include <thread>

#include "kd/app/app.hpp"
#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"

using namespace kd_core::plugins::document;
using namespace std::chrono_literals;

TEST(DocumentPlugin, TheUpdateSystemLoadsIntoTheWorldsDocument) {
  kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2});
  kd::app::App app;
  app.add_plugin(DocumentPlugin{});
  // Without a document the system does not run.
  app.update();
  // Shows that no fit action exists beforehand, so the one found after loading came from the later
  // updates.
  EXPECT_EQ(app.world().get_resource<kd_core::utils::Action<kd_core::utils::FitRect>>(), nullptr);

  std::string pdf = kd_testing::mixed_document(5);
  fz_document* doc = kd_test::open_pdf(pdf);
  ASSERT_NE(doc, nullptr);
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  // The Document and the loader share this one cookie holder.
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  app.world().insert_resource(Document("five.pdf", cookie, std::move(rx)));
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), {}, cookie, {}});
  bool asked_continuous = false;
  // The deadline keeps a stalled load from hanging the test; the Loaded check below then fails.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (app.world().resource<Document>().load_state == LoadState::Loading && std::chrono::steady_clock::now() < until) {
    app.update();
    // Sampled after each update and accumulated, so one continuous request during loading is
    // enough, even if the mode changes back.
    if (auto* m = app.world().get_resource<kd_core::plugins::telvo_app::window::UpdateModeManager>())
      asked_continuous |= m->continuous;
    std::this_thread::sleep_for(1ms);
  }
  const Document& d = app.world().resource<Document>();
  EXPECT_EQ(d.load_state, LoadState::Loaded);
  EXPECT_EQ(d.page_count, 5u);
  EXPECT_TRUE(asked_continuous);
  auto* fit = app.world().get_resource<kd_core::utils::Action<kd_core::utils::FitRect>>();
  ASSERT_NE(fit, nullptr);
  app.world().remove_resource<Document>();
  kd::app::shutdown_task_pools();
}
