// Page asset slots: moving a value into its store and back out keeps its
// buffers, makes one entry per add, and each add a fresh id.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugins/document/common/asset_storage.hpp"

using kd_core::plugins::document::AssetStorage;

namespace {

// Holds its data through a shared pointer, so a test can tell a move from a copy: the address
// shows whether it is the same vector, the use count how many holders there are.
struct Buffer {
  std::shared_ptr<const std::vector<int>> words;
};

}  // namespace

TEST(AssetStorage, AddAndRemoveMoveTheSameBuffers) {
  kd::app::Assets<Buffer> store;
  auto words = std::make_shared<const std::vector<int>>(std::vector<int>{1, 2, 3});
  AssetStorage<Buffer> slot(Buffer{words});
  EXPECT_FALSE(slot.is_stored());
  slot.remove(store);  // never added: no change
  ASSERT_NE(slot.value(), nullptr);

  slot.add(store);
  slot.add(store);
  EXPECT_TRUE(slot.is_stored());
  EXPECT_EQ(slot.value(), nullptr);
  EXPECT_EQ(store.len(), 1u) << "a second add makes no second entry";
  // Saved now because remove clears the slot's handle, and the id is compared again after the
  // second add.
  const auto first_id = slot.handle().id();
  ASSERT_NE(store.get(first_id), nullptr);
  EXPECT_EQ(store.get(first_id)->words.get(), words.get());

  slot.remove(store);
  slot.remove(store);
  EXPECT_EQ(store.len(), 0u);
  ASSERT_NE(slot.value(), nullptr);
  EXPECT_EQ(slot.value()->words.get(), words.get()) << "the value came back once, uncopied";
  EXPECT_FALSE(slot.handle());

  slot.add(store);
  EXPECT_NE(slot.handle().id(), first_id) << "a re-added asset is a new entry";
  EXPECT_EQ(store.get(slot.handle())->words.get(), words.get());
  // Had the slot kept its own copy of the pointer after the add, the count would be 3.
  EXPECT_EQ(words.use_count(), 2) << "only the test and the stored value hold the words";
}

TEST(AssetStorage, AStoredSlotDroppedFreesItsEntryOnceNoHandleHoldsIt) {
  kd::app::Assets<Buffer> store;
  // Declared outside the block so that it outlives the slot and is then the last handle to the
  // entry.
  kd::app::Handle<Buffer> kept;
  {
    AssetStorage<Buffer> slot(Buffer{std::make_shared<const std::vector<int>>()});
    slot.add(store);
    kept = slot.handle();
  }
  // Run before the length is read, here as below, so the first check shows that the kept handle,
  // not a pending cleanup, preserves the entry.
  store.track_assets();
  EXPECT_EQ(store.len(), 1u) << "a draw record's clone still holds it";
  kept = {};
  store.track_assets();
  EXPECT_EQ(store.len(), 0u);
}
