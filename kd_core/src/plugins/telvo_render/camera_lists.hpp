#pragma once
// The prepared lists a prepare system keeps between frames, one per camera.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kd/app/world.hpp"
#include "kd/render/camera.hpp"

namespace kd_core::plugins::telvo_render {

/// A list per main-world camera (view entities are made every frame); a
/// camera not visited in a frame loses its list. Cameras are few.
template <class List>
class CameraLists {
 public:
  struct Built {
    uint32_t sample_count = 0;
    std::shared_ptr<const List> list;
    /// True when there is no list yet or it was built for another sample count.
    bool stale_for(const kd::render::ExtractedCamera& camera) const {
      return !list || sample_count != camera.sample_count;
    }
  };

  /// Starts a frame: cameras not visited until `end_frame` are dropped then.
  void begin_frame() {
    for (Entry& e : entries_) e.seen = false;
  }

  /// The camera's entry, made empty on its first visit.
  Built& visit(const kd::render::ExtractedCamera& camera) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.camera == camera.main_entity; });
    if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{camera.main_entity});
    it->seen = true;
    return it->built;
  }

  void end_frame() {
    std::erase_if(entries_, [](const Entry& e) { return !e.seen; });
  }

 private:
  struct Entry {
    kd::app::Entity camera;
    Built built{};
    bool seen = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace kd_core::plugins::telvo_render
