/*
 * Builds a page's GPU-sized meshes from its geometry records and sends them as messages. An opaque
 * task drops records without a picture, cuts oversize ones, gathers the rest into chunks under the
 * buffer limit and sends one message per chunk. The transparent task instead flattens nested
 * groups into a list of draws, works out the size of every buffer, then fills them in draw order
 * and sends a single message. Chunk totals must match what is pushed exactly, because a builder
 * refuses to build unless it is full, so records are filtered before anything is counted.
 */
#include "plugins/document/assets/page_mesh_tasks.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "plugins/document/assets/atlases.hpp"
#include "plugins/document/assets/glyph_builds.hpp"
#include "plugins/document/assets/mesh_builder.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "plugins/document/common/task_priority.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::assets"};
using kd_tess::ColorVertex;
using kd_tess::ImageVertex;
using Tag = RawTransparentItem::Tag;
using Kind = TransparentCommand::Kind;

// The opaque tasks count every vertex at the largest vertex's size.
constexpr uint64_t kOpaqueVertexBytes = 28;

/// Ascending (layer, depth), stable: the page background, inserted first,
/// stays below the fills that share its key.
template <class R>
void sort_by_layer_and_depth(std::vector<R>& records) {
  // Layer decides first, which puts equal layers side by side so that each becomes one segment
  // within a chunk. The requires test picks the depth field, as some record types call it z and
  // others depth.
  std::stable_sort(records.begin(), records.end(), [](const R& a, const R& b) {
    if (a.layer != b.layer) return a.layer < b.layer;
    if constexpr (requires { a.z; })
      return a.z < b.z;
    else
      return a.depth < b.depth;
  });
}

/// Sends a result as it is, or packed on this worker when the settings ask
/// (but for the page the view waits for).
void send_result(const MeshTaskContext& ctx, PageResult result) {
  // Without parking, the variant is opened and the message goes out under its own type; the other
  // two branches wrap the whole variant together with its page.
  if (!ctx.settings.park_results) {
    std::visit([&](auto& m) { report(ctx.sender, std::move(m)); }, result);
  } else if (ctx.sends_unpacked()) {
    report(ctx.sender, ShownPageResultMessage{std::move(result), ctx.page});
  } else {
    TimelineScope span(TimelineStep::Park, ctx.page);
    report(ctx.sender, ParkedResultMessage{std::make_shared<const ParkedResult>(park(std::move(result))), ctx.page});
  }
}

template <class Message>
void colour_mesh_task(const MeshTaskContext& ctx, std::vector<OpaqueMeshRecord>& records, uint32_t per_primitive) {
  const uint64_t limit = ctx.settings.max_mesh_buffer_size;
  // Cutting comes before sorting: pieces inherit their item's layer and depth, and the stable sort
  // then keeps them in their original order. Items that cannot be cut are already logged, so the
  // returned count is not needed.
  split_oversize_items(records, limit, kOpaqueVertexBytes, per_primitive, log);
  sort_by_layer_and_depth(records);
  if (ctx.cancelled()) return;
  split_into_chunks(std::span(records), limit, kOpaqueVertexBytes, [&] { return ctx.cancelled(); },
                    [&](uint64_t v, uint64_t i, std::span<OpaqueMeshRecord> run) {
                      // v and i are the exact totals of the run, leaving out items that lack
                      // vertices or indices; push skips those same items, so the builder ends up
                      // full.
                      MeshBuilder<ColorVertex> builder(v, i);
                      Message m;
                      // Segments are measured from the builder's index count, so this has to run
                      // before build(), which resets the count and gives the buffers away.
                      push_items_with_segments(builder, run, m.segments);
                      m.mesh = builder.build();
                      m.page = ctx.page;
                      send_result(ctx, std::move(m));
                    });
}

}  // namespace

void MeshTaskContext::count_done() const {
  // Progress is optional. The release half of the ordering lets a thread that reads the new count
  // with acquire also see the work done before it.
  if (progress) (*progress)[page].meshes_done.fetch_add(1, std::memory_order_acq_rel);
}

void solid_mesh_task(MeshTaskContext ctx, std::vector<OpaqueMeshRecord> records) {
  TimelineScope span(TimelineStep::MeshTask, ctx.page, 0);
  if (ctx.cancelled()) return;
  colour_mesh_task<SolidMeshMessage>(ctx, records, 3);
  ctx.count_done();
}

void line_mesh_task(MeshTaskContext ctx, std::vector<OpaqueMeshRecord> records) {
  TimelineScope span(TimelineStep::MeshTask, ctx.page, 1);
  if (ctx.cancelled()) return;
  colour_mesh_task<LineMeshMessage>(ctx, records, 2);
  ctx.count_done();
}

void image_mesh_task(MeshTaskContext ctx, std::vector<ImageGeometry> records) {
  TimelineScope span(TimelineStep::MeshTask, ctx.page, 2);
  if (ctx.cancelled()) return;
  const uint32_t W = ctx.settings.max_texture_size[0], H = ctx.settings.max_texture_size[1];
  const uint64_t limit = ctx.settings.max_mesh_buffer_size;
  // The byte limit divided by four gives the budget in 32-bit words: 1024 bytes allow 256 words.
  const uint64_t budget = ctx.settings.max_storage_buffer_size / 4;
  const ImageCache& cache = ctx.shared->image_cache;
  // Every record's tile is cached with texels; one that is not cannot be drawn.
  const size_t dropped =
      std::erase_if(records, [&](const ImageGeometry& g) { return !packed_image(cache, g.image, g.tile, W, H).tile; });
  // These records have to be gone before chunking. If their vertices were counted but never
  // packed, the builder would not be full and build() would assert.
  if (dropped) log.warn("<p.{}> {} image pieces have no picture that fits a {}x{} texture", ctx.page, dropped, W, H);
  split_oversize_items(records, limit, kOpaqueVertexBytes, 3, log);
  split_into_chunks(std::span(records), limit, kOpaqueVertexBytes, [&] { return ctx.cancelled(); },
                    [&](uint64_t v, uint64_t i, std::span<ImageGeometry> run) {
                      PackedImages images;
                      std::vector<ImageGeometry*> refs;
                      for (ImageGeometry& g : run) {
                        // The packer works on pointers to the records. The vector is not resized
                        // while chunks are built, so they stay valid for the whole run.
                        refs.push_back(&g);
                        // Records that share an image and tile need only one lookup per chunk.
                        if (!images.count({g.image, g.tile}))
                          images[{g.image, g.tile}] = packed_image(cache, g.image, g.tile, W, H);
                      }
                      MeshBuilder<ImageVertex> builder(v, i);
                      ImageMeshesMessage m;
                      pack_image_atlases(refs, images, W, H, budget, builder, m.segments, m.images);
                      m.mesh = builder.build();
                      m.page = ctx.page;
                      send_result(ctx, std::move(m));
                    });
  ctx.count_done();
}

/// Returns once the texels of every glyph `key_of` gives for the records are
/// in, making queued fields meanwhile.
template <class R, class KeyOf>
void finish_fields_of(const MeshTaskContext& ctx, const std::vector<R>& records, KeyOf key_of) {
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const R& r : records)
    if (std::optional<std::pair<uint64_t, uint32_t>> k = key_of(r)) keys.push_back(*k);
  // Sorting brings repeats together so unique can drop them; a glyph used many times on the page
  // is asked for once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  TimelineScope span(TimelineStep::FinishFields, ctx.page, keys.size());
  finish_glyph_fields(ctx.shared->glyph_cache, keys, *ctx.cookie, page_task_priority(ctx.page));
}

void glyph_mesh_task(MeshTaskContext ctx, std::vector<GlyphMesh> records) {
  TimelineScope span(TimelineStep::MeshTask, ctx.page, 3);
  if (ctx.cancelled()) return;
  // Fields must be finished before the lookups below, because a glyph whose pixels are missing is
  // erased from the page. Here each record gives a key.
  finish_fields_of(ctx, records, [](const GlyphMesh& g) { return std::optional(std::pair(g.font, g.glyph)); });
  if (ctx.cancelled()) return;
  const uint32_t W = ctx.settings.max_texture_size[0], H = ctx.settings.max_texture_size[1];
  const uint64_t limit = ctx.settings.max_mesh_buffer_size;
  const GlyphCache& cache = ctx.shared->glyph_cache;
  // Each glyph's picture looked up once: a page uses a hundred glyphs thousands of times.
  GlyphImages found;
  const size_t dropped = std::erase_if(records, [&](const GlyphMesh& g) {
    // A new key gets an empty entry, filled by the next line. A failed lookup is remembered too,
    // so a glyph without pixels is searched for once however often it occurs.
    auto [at, fresh] = found.try_emplace({g.font, g.glyph});
    if (fresh) at->second = packed_glyph(cache, g.font, g.glyph, W, H);
    return !at->second.pixels;
  });
  if (dropped) log.warn("<p.{}> {} glyphs have no image that fits a {}x{} texture", ctx.page, dropped, W, H);
  split_oversize_items(records, limit, kOpaqueVertexBytes, 3, log);
  split_into_chunks(std::span(records), limit, kOpaqueVertexBytes, [&] { return ctx.cancelled(); },
                    [&](uint64_t v, uint64_t i, std::span<GlyphMesh> run) {
                      GlyphImages images;
                      std::vector<GlyphMesh*> refs;
                      for (GlyphMesh& g : run) {
                        refs.push_back(&g);
                        // at() finds each key: the records left all passed the lookup above, and
                        // pieces cut from a large record keep its font and glyph. The smaller map
                        // limits packing to the glyphs of this run.
                        images.try_emplace({g.font, g.glyph}, found.at({g.font, g.glyph}));
                      }
                      MeshBuilder<ImageVertex> builder(v, i);
                      GlyphMeshesMessage m;
                      pack_glyph_atlases(refs, images, W, H, builder, m.segments, m.glyph_images,
                                         ctx.sends_unpacked());
                      m.mesh = builder.build();
                      m.page = ctx.page;
                      send_result(ctx, std::move(m));
                    });
  ctx.count_done();
}

namespace {

/// One draw of the transparent list: a bin (or a part of one that fits a
/// mesh buffer) or a group's begin or end.
struct Step {
  explicit Step(Kind k = Kind::Solid) : kind(k) {}
  Kind kind;
  // Indices into the item list rather than pointers, since the list grows when items are cut.
  std::vector<uint64_t> items;
  // Filled only for a group's begin.
  GroupWord group;
  // Which mesh of this step's kind holds its geometry; set by size_chunks and left at 0 for group
  // steps.
  uint64_t chunk = 0;
};

// Makes the transparent meshes in four passes that must run in order: walk lists the draws,
// split_steps cuts them to the buffer limit, size_chunks assigns each to a mesh and allocates the
// builders, and fill writes geometry and commands. The passes share steps_ and items_; items_ is
// altered on the way, with records moved out and pieces appended.
class TransparentBuild {
 public:
  TransparentBuild(const MeshTaskContext& ctx, MergedTransparency& merged, std::vector<RawTransparentItem>& items)
      : ctx_(ctx), merged_(merged), items_(items), W_(ctx.settings.max_texture_size[0]),
        H_(ctx.settings.max_texture_size[1]), limit_(ctx.settings.max_mesh_buffer_size) {}

  std::optional<TransparentPageAssets> run() {
    if (!walk(merged_.root)) return std::nullopt;
    split_steps();
    size_chunks();
    TransparentPageAssets out;
    for (Step& s : steps_) {
      if (ctx_.cancelled()) return std::nullopt;
      fill(s, out);
    }
    // Builders are emptied in creation order, so a command's mesh number is also the position in
    // the output list. Each is full by now, because the steps that were counted have all been
    // filled.
    for (auto& b : solid_) out.solid_meshes.push_back(b.build());
    for (auto& b : line_) out.line_meshes.push_back(b.build());
    for (auto& b : image_) out.image_meshes.push_back(b.build());
    for (auto& b : glyph_) out.glyph_meshes.push_back(b.build());
    return out;
  }

 private:
  // Checks range and tag together before a caller reads the tagged record. A mismatch means the
  // merged bins and the item list do not belong together.
  RawTransparentItem& expect(uint64_t i, Tag tag, const char* name) {
    KD_ASSERT(i < items_.size() && items_[i].tag == tag,
              "internal error: entered unreachable code: Expected raw transparent item to be a {} when building "
              "transparent meshes",
              name);
    return items_[i];
  }

  // Uses the same lookups as fill, so an item that passes here has its picture when it is packed.
  bool has_picture(const RawTransparentItem& it) {
    if (it.tag == Tag::Image)
      return packed_image(ctx_.shared->image_cache, it.image.geometry.image, it.image.geometry.tile, W_, H_)
          .tile.has_value();
    return packed_glyph(ctx_.shared->glyph_cache, it.glyph.mesh.font, it.glyph.mesh.glyph, W_, H_).pixels != nullptr;
  }

  // Goes depth first and keeps the order of the bins, so a group's content lands between its begin
  // and end steps at any nesting depth. Returns false once cancelled, which abandons the whole
  // build.
  bool walk(MergedGroup& group) {
    for (MergeGroup& bin : group.merger.groups) {
      if (ctx_.cancelled()) return false;
      Step s;
      switch (bin.kind) {
        case kLineBin:
        case kSolidBin: {
          const bool lines = bin.kind == kLineBin;
          // A segment covers a run of equal layers, so grouping the bin's entries by layer keeps
          // the segment list short.
          order_bin_by_layer(bin.entries, items_, lines ? Tag::Line : Tag::Solid);
          s.kind = lines ? Kind::Line : Kind::Solid;
          for (const MergeEntry& e : bin.entries) {
            expect(e.value, lines ? Tag::Line : Tag::Solid, lines ? "Line" : "Solid");
            s.items.push_back(e.value);
          }
          steps_.push_back(std::move(s));
          break;
        }
        case kImageBin:
        case kGlyphBin: {
          const bool images = bin.kind == kImageBin;
          s.kind = images ? Kind::Image : Kind::Glyph;
          for (const MergeEntry& e : bin.entries) {
            const RawTransparentItem& it = expect(e.value, images ? Tag::Image : Tag::Glyph, images ? "Image" : "Glyph");
            // Items without a picture are left out before sizes are counted. A bin that loses them
            // all still gives a step, which later becomes a command with an empty page range.
            if (has_picture(it)) s.items.push_back(e.value);
          }
          steps_.push_back(std::move(s));
          break;
        }
        case kGroupBin: {
          const RawTransparentItem& begin = expect(bin.begin_item, Tag::BeginGroup, "BeginGroup");
          s.kind = Kind::BeginGroup;
          s.group = begin.group;
          steps_.push_back(std::move(s));
          KD_ASSERT(bin.child < merged_.groups.size(), "A group bin refers to no group");
          if (!walk(merged_.groups[bin.child])) return false;
          // Added after the child's steps so that begin and end pair up like brackets.
          steps_.push_back(Step(Kind::EndGroup));
          break;
        }
        default: break;
      }
    }
    return true;
  }

  static bool geometry(Kind k) { return k == Kind::Solid || k == Kind::Line || k == Kind::Image || k == Kind::Glyph; }
  // Colour vertices count at their own 16 bytes here, unlike in the opaque tasks, which use 28 for
  // all. A lone triangle takes 3 * 16 + 3 * 4 = 60 bytes in colour and 3 * 28 + 12 = 96 with an
  // image.
  static uint64_t vertex_bytes(Kind k) { return k == Kind::Solid || k == Kind::Line ? 16 : 28; }

  template <class F>
  static decltype(auto) with_record(RawTransparentItem& it, F&& f) {
    // Hands f the record that matches the tag. Solid and line items share the default branch, and
    // group items would land there too, so callers pass only geometry. f must return the same type
    // for each record type.
    switch (it.tag) {
      case Tag::Image: return f(it.image.geometry);
      case Tag::Glyph: return f(it.glyph.mesh);
      default: return f(it.mesh.mesh);
    }
  }
  uint64_t bytes(uint64_t i, Kind k) {
    return with_record(items_[i], [&](auto& r) { return item_bytes(r, vertex_bytes(k)); });
  }
  std::pair<uint64_t, uint64_t> counts(uint64_t i) {
    // Follows the rule of MeshBuilder::push: an item with 4 vertices and no indices counts as zero
    // of both, since neither list would be pushed.
    return with_record(items_[i], [&](auto& r) {
      return item_draws(r) ? std::pair<uint64_t, uint64_t>{r.vertices.size(), r.indices.size()}
                           : std::pair<uint64_t, uint64_t>{0, 0};
    });
  }

  /// Cuts an item larger than a mesh buffer into items of whole primitives;
  /// returns the indices of the pieces.
  std::vector<uint64_t> split_item(uint64_t i, Kind k) {
    const uint32_t per_primitive = k == Kind::Line ? 2 : 3;
    return with_record(items_[i], [&](auto& record) {
      using R = std::decay_t<decltype(record)>;
      std::vector<R> pieces;
      // The original item is left as an empty shell, and the caller lists the pieces in its place.
      // If a single primitive is over the limit, no piece remains and the item disappears from the
      // draw.
      pieces.push_back(std::move(record));
      split_oversize_items(pieces, limit_, vertex_bytes(k), per_primitive, log);
      std::vector<uint64_t> out;
      for (R& piece : pieces) {
        RawTransparentItem copy = items_[i];  // its record is moved out: only the shell is copied
        with_record(copy, [&](auto& r) {
          // This lambda is compiled for each record type, but the assignment only type-checks for
          // R; the copy has the original's tag, so at run time that branch is the one reached.
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, R>) r = std::move(piece);
        });
        out.push_back(items_.size());
        // Growing the list may move its storage, which leaves the record reference dangling; from
        // here on items are reached only through their index.
        items_.push_back(std::move(copy));
      }
      return out;
    });
  }

  /// Keeps every draw within a mesh buffer: a bin's entries never overlap, so
  /// a bin may be drawn in parts.
  void split_steps() {
    std::vector<Step> out;
    for (Step& s : steps_) {
      if (!geometry(s.kind)) {
        out.push_back(std::move(s));
        continue;
      }
      std::vector<uint64_t> list;
      for (uint64_t i : s.items) {
        if (bytes(i, s.kind) > limit_) {
          for (uint64_t p : split_item(i, s.kind)) list.push_back(p);
        } else {
          list.push_back(i);
        }
      }
      // Fills parts greedily in list order. With a limit of 100 and items of 60, 30 and 20 bytes,
      // the first two make a part of 90 and the third starts another, as 110 would be too much.
      Step part(s.kind);
      uint64_t total = 0;
      for (uint64_t i : list) {
        const uint64_t b = bytes(i, s.kind);
        // The test for a non-zero total keeps an empty part from being emitted ahead of the first
        // item.
        if (total > 0 && total + b > limit_) {
          out.push_back(std::move(part));
          part = Step(s.kind);
          total = 0;
        }
        part.items.push_back(i);
        total += b;
      }
      // Emitted even when empty, so each geometry step leaves at least one step behind.
      out.push_back(std::move(part));
    }
    steps_ = std::move(out);
  }

  template <class V>
  struct Chunks {
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    uint64_t v = 0, i = 0;
  };

  // Assigns steps to meshes without reordering them. Steps of one kind share a mesh while it has
  // room, even when other kinds or group marks lie between them, and a step is never spread over
  // two meshes.
  void size_chunks() {
    Chunks<ColorVertex> solid, line;
    Chunks<ImageVertex> image, glyph;
    auto chunks_of = [&](Kind k) -> auto& {
      switch (k) {
        case Kind::Solid: return solid.sizes;
        case Kind::Line: return line.sizes;
        case Kind::Image: return image.sizes;
        default: return glyph.sizes;
      }
    };
    // Running vertex and index totals of the chunk being filled, one per kind. Both this array and
    // the cast back to Kind below need the geometry kinds to have the values 0 to 3.
    std::pair<uint64_t, uint64_t> open[4] = {};
    for (Step& s : steps_) {
      if (!geometry(s.kind)) continue;
      uint64_t v = 0, i = 0;
      for (uint64_t it : s.items) {
        const auto c = counts(it);
        v += c.first;
        i += c.second;
      }
      auto& o = open[uint32_t(s.kind)];
      auto& list = chunks_of(s.kind);
      // For example, at a limit of 1000 an open solid chunk of 30 vertices and 60 indices takes
      // 720 bytes. A step of 20 and 30 would bring it to 50 * 16 + 90 * 4 = 1160, so the chunk is
      // closed and the step opens the next.
      if (o.first + o.second > 0 && (o.first + v) * vertex_bytes(s.kind) + (o.second + i) * 4 > limit_) {
        list.push_back(o);
        o = {0, 0};
      }
      o.first += v;
      o.second += i;
      // Read after any close, so it is the position the open chunk will have once it is pushed.
      s.chunk = list.size();
    }
    // Closes the last chunk of each kind. A kind without drawable geometry gets no chunk, and so
    // no builder.
    for (uint32_t k = 0; k < 4; ++k)
      if (open[k].first + open[k].second > 0) chunks_of(Kind(k)).push_back(open[k]);
    for (auto& [v, i] : solid.sizes) solid_.emplace_back(v, i);
    for (auto& [v, i] : line.sizes) line_.emplace_back(v, i);
    for (auto& [v, i] : image.sizes) image_.emplace_back(v, i);
    for (auto& [v, i] : glyph.sizes) glyph_.emplace_back(v, i);
  }

  // Must be called in the order size_chunks saw the steps: each one appends to its builder, and
  // the builder's index count at that moment is where the draw starts.
  void fill(Step& s, TransparentPageAssets& out) {
    TransparentCommand c;
    c.kind = s.kind;
    c.mesh = s.chunk;
    if (geometry(s.kind)) {
      // Starts from empty bounds and grows by each vertex; a step without vertices keeps them
      // empty.
      c.bounds = telvo_render::rend::Bounds::nothing();
      for (uint64_t i : s.items)
        with_record(items_[i], [&](auto& r) {
          for (const auto& v : r.vertices) c.bounds.extend(v.x, v.y);
        });
    }
    switch (s.kind) {
      case Kind::Solid:
      case Kind::Line: {
        std::vector<OpaqueMeshRecord*> refs;
        for (uint64_t i : s.items) refs.push_back(&items_[i].mesh.mesh);
        c.first_segment = uint32_t(out.segments.size());
        auto& builders = s.kind == Kind::Solid ? solid_ : line_;
        // Fails only for a step that draws nothing when its kind has no builder; its command then
        // has an empty segment range.
        if (s.chunk < builders.size()) {
          // Taken before the push: if earlier steps put 600 indices into this mesh, the draw
          // begins at 600.
          c.index_start = uint32_t(builders[s.chunk].index_count());
          push_items_with_segments(builders[s.chunk], std::span(refs), out.segments);
        }
        // The range is half open, so equal ends mean no segments.
        c.end_segment = uint32_t(out.segments.size());
        break;
      }
      case Kind::Image: {
        PackedImages images;
        std::vector<ImageGeometry*> refs;
        for (uint64_t i : s.items) {
          ImageGeometry& g = items_[i].image.geometry;
          refs.push_back(&g);
          if (!images.count({g.image, g.tile}))
            images[{g.image, g.tile}] = packed_image(ctx_.shared->image_cache, g.image, g.tile, W_, H_);
        }
        // Image and glyph commands give a half-open range of atlas pages instead of segments; each
        // page carries its own segment range and index start.
        c.first_page = out.image_atlas_pages.size();
        if (!refs.empty() && s.chunk < image_.size())
          pack_image_atlases(refs, images, W_, H_, ctx_.settings.max_storage_buffer_size / 4, image_[s.chunk],
                             out.segments, out.image_atlas_pages);
        c.end_page = out.image_atlas_pages.size();
        break;
      }
      case Kind::Glyph: {
        GlyphImages images;
        std::vector<GlyphMesh*> refs;
        for (uint64_t i : s.items) {
          GlyphMesh& g = items_[i].glyph.mesh;
          refs.push_back(&g);
          // A glyph repeated within the step is looked up once.
          if (!images.count({g.font, g.glyph}))
            images[{g.font, g.glyph}] = packed_glyph(ctx_.shared->glyph_cache, g.font, g.glyph, W_, H_);
        }
        c.first_page = out.glyph_atlas_pages.size();
        if (!refs.empty() && s.chunk < glyph_.size())
          pack_glyph_atlases(refs, images, W_, H_, glyph_[s.chunk], out.segments, out.glyph_atlas_pages,
                             ctx_.sends_unpacked());
        c.end_page = out.glyph_atlas_pages.size();
        break;
      }
      case Kind::BeginGroup:
        // Only the begin command carries the group's settings; the end command keeps the defaults.
        c.alpha = s.group.alpha;
        c.blend = s.group.blend_mode;
        c.isolated = s.group.isolated;
        c.knockout = s.group.knockout;
        break;
      case Kind::EndGroup: break;
    }
    out.commands.push_back(c);
  }

  // The build holds references to its arguments, so it must not outlive them.
  const MeshTaskContext& ctx_;
  MergedTransparency& merged_;
  std::vector<RawTransparentItem>& items_;
  uint32_t W_, H_;
  uint64_t limit_;
  std::vector<Step> steps_;
  // One builder per chunk, so Step::chunk serves directly as the index.
  std::vector<MeshBuilder<ColorVertex>> solid_, line_;
  std::vector<MeshBuilder<ImageVertex>> image_, glyph_;
};

}  // namespace

std::optional<TransparentPageAssets> build_transparent_meshes(const MeshTaskContext& ctx, MergedTransparency& merged,
                                                              std::vector<RawTransparentItem>& items) {
  // Uses up its inputs: afterwards bins may be reordered, item records moved out and pieces
  // appended. An empty result means the task was cancelled.
  if (ctx.cancelled()) return std::nullopt;
  return TransparentBuild(ctx, merged, items).run();
}

void transparent_mesh_task(MeshTaskContext ctx, MergedTransparency merged, std::vector<RawTransparentItem> items) {
  TimelineScope span(TimelineStep::MeshTask, ctx.page, 4);
  if (ctx.cancelled()) return;
  // Waits for glyph fields before any picture is looked up, since walk leaves out glyphs without
  // pixels. Other items give no key.
  finish_fields_of(ctx, items, [](const RawTransparentItem& t) -> std::optional<std::pair<uint64_t, uint32_t>> {
    if (t.tag != RawTransparentItem::Tag::Glyph) return std::nullopt;
    return std::pair(t.glyph.mesh.font, t.glyph.mesh.glyph);
  });
  std::optional<TransparentPageAssets> assets = build_transparent_meshes(ctx, merged, items);
  // A cancelled build sends nothing and is not counted as done.
  if (!assets) return;
  // Sent even when the lists are empty, and as a single message, because the receiver replaces the
  // transparent part whole.
  send_result(ctx, TransparentMeshesMessage{std::move(*assets), ctx.page});
  ctx.count_done();
}

}  // namespace kd_core::plugins::document
