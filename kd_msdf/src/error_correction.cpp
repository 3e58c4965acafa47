#include "error_correction.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "vector_math.hpp"

namespace kd_msdf::detail {

namespace {

constexpr std::uint8_t kError = 1;
constexpr std::uint8_t kProtected = 2;
constexpr int kCandidate = 1;
constexpr int kArtifact = 2;
// Crossings this close to a texel are where channels meet at texels anyway.
constexpr double kArtifactTEpsilon = 0.01;
constexpr double kProtectionRadiusTolerance = 1.001;
// Keeps the exact shortcut tests clear of float rounding.
constexpr double kQuietMargin = 0.999;

float med(const float* c) { return median(c[0], c[1], c[2]); }
// Given the channels that stay above and those that stay below the outline
// value over some texels: two on one side hold every interpolated median there.
bool holds_median_side(unsigned above, unsigned below) {
  // Three bits: two or more are set when clearing the lowest leaves one.
  return (above & (above - 1)) != 0 || (below & (below - 1)) != 0;
}
float lerp(float a, float b, double t) { return static_cast<float>((1 - t) * a + t * b); }

float interpolated_median(const float* a, const float* b, double t) {
  return median(lerp(a[0], b[0], t), lerp(a[1], b[1], t), lerp(a[2], b[2], t));
}
// Along a diagonal, bilinear interpolation is a + t l + t^2 q per channel.
float interpolated_median(const float* a, const float* l, const float* q, double t) {
  auto at = [&](int i) { return static_cast<float>(t * (t * q[i] + l[i]) + a[i]); };
  return median(at(0), at(1), at(2));
}

struct Field {
  float* pixels;
  int width, height;
  float* at(int x, int y) const { return pixels + 3 * (static_cast<std::size_t>(y) * width + x); }
  void interpolate(float out[3], Vector2 pos) const {
    pos = pos - Vector2{0.5, 0.5};
    const int l0 = static_cast<int>(std::floor(pos.x)), b0 = static_cast<int>(std::floor(pos.y));
    const double lr = pos.x - l0, bt = pos.y - b0;
    const int l = std::clamp(l0, 0, width - 1), r = std::clamp(l0 + 1, 0, width - 1);
    const int b = std::clamp(b0, 0, height - 1), t = std::clamp(b0 + 1, 0, height - 1);
    for (int i = 0; i < 3; ++i)
      out[i] = lerp(lerp(at(l, b)[i], at(r, b)[i], lr), lerp(at(l, t)[i], at(r, t)[i], lr), bt);
  }
};

// What the exact-distance pass knows about the texel being examined.
struct Checker {
  const Field* field;
  DistanceFinder* finder;
  const float* msd;       // the texel's channels
  Vector2 field_coord;    // its centre in texel space
  Vector2 shape_coord;    // its centre in shape space
  Vector2 texel_size;     // one texel in shape units (y sign included)
  double lower, inv_range, min_improve_ratio;
};

// Decides whether an interpolated median between two texels is an artifact.
struct Classifier {
  double span;
  bool protected_flag;
  float edge;                     // the encoded value of the outline
  const Checker* checker = nullptr;
  Vector2 direction{};            // towards the neighbour, in texels

  int range_test(double at, double bt, double xt, float am, float bm, float xm) const {
    // Protected texels only count inversions (the median crossing the outline
    // between two texels on one side); others also count leaving [am, bm].
    if ((am > edge && bm > edge && xm <= edge) || (am < edge && bm < edge && xm >= edge) ||
        (!protected_flag && median(am, bm, xm) != xm)) {
      const double ax_span = (xt - at) * span, bx_span = (bt - xt) * span;
      if (!(xm >= am - ax_span && xm <= am + ax_span && xm >= bm - bx_span && xm <= bm + bx_span))
        return kCandidate | kArtifact;
      return kCandidate;
    }
    return 0;
  }

  bool evaluate(double t, int flags) const {
    if (!checker) return (flags & kArtifact) != 0;
    if (!(flags & kCandidate)) return false;
    if (flags & kArtifact) return true;
    // Does flattening this texel bring the interpolated value nearer the exact one?
    const Checker& c = *checker;
    const Vector2 tv = t * direction;
    float old_msd[3], new_msd[3];
    c.field->interpolate(old_msd, c.field_coord + tv);
    const double weight = (1 - std::fabs(tv.x)) * (1 - std::fabs(tv.y));
    const float own = med(c.msd);
    for (int i = 0; i < 3; ++i) new_msd[i] = static_cast<float>(old_msd[i] + weight * (own - c.msd[i]));
    const float old_psd = med(old_msd), new_psd = med(new_msd);
    const Vector2 at{c.shape_coord.x + tv.x * c.texel_size.x, c.shape_coord.y + tv.y * c.texel_size.y};
    const float ref_psd = static_cast<float>((c.finder->single(at) - c.lower) * c.inv_range);
    return c.min_improve_ratio * std::fabs(new_psd - ref_psd) < std::fabs(old_psd - ref_psd);
  }
};

bool has_linear_artifact_inner(const Classifier& cl, float am, float bm, const float* a,
                               const float* b, float da, float db) {
  // Where the two channels meet on the way from a to b: nowhere between when
  // their difference keeps its sign.
  if ((da > 0 && db > 0) || (da < 0 && db < 0)) return false;
  const double t = static_cast<double>(da) / (da - db);
  if (t > kArtifactTEpsilon && t < 1 - kArtifactTEpsilon) {
    const float xm = interpolated_median(a, b, t);
    return cl.evaluate(t, cl.range_test(0, 1, t, am, bm, xm));
  }
  return false;
}

bool has_linear_artifact(const Classifier& cl, float am, float bm, const float* a, const float* b) {
  // A protected texel counts only inversions, which need both medians on one side.
  if (cl.protected_flag && !((am > cl.edge && bm > cl.edge) || (am < cl.edge && bm < cl.edge))) return false;
  // Of the pair, only the texel farther from the outline is reported, to disturb less.
  return std::fabs(am - cl.edge) >= std::fabs(bm - cl.edge) &&
         (has_linear_artifact_inner(cl, am, bm, a, b, a[1] - a[0], b[1] - b[0]) ||
          has_linear_artifact_inner(cl, am, bm, a, b, a[2] - a[1], b[2] - b[1]) ||
          has_linear_artifact_inner(cl, am, bm, a, b, a[0] - a[2], b[0] - b[2]));
}

bool has_diagonal_artifact_inner(const Classifier& cl, float am, float dm, const float* a,
                                 const float* l, const float* q, float da, float dbc, float dd,
                                 double t_ex0, double t_ex1) {
  // The channels' difference along the diagonal is a quadratic Bezier with
  // control values da, dbc / 2 and dd: of one sign, it has no root between.
  if ((da > 0 && dbc > 0 && dd > 0) || (da < 0 && dbc < 0 && dd < 0)) return false;
  double t[2];
  const int solutions = solve_quadratic(t, dd - dbc + da, dbc - da - da, da);
  for (int i = 0; i < solutions; ++i) {
    if (!(t[i] > kArtifactTEpsilon && t[i] < 1 - kArtifactTEpsilon)) continue;
    const float xm = interpolated_median(a, l, q, t[i]);
    int flags = cl.range_test(0, 1, t[i], am, dm, xm);
    // Also test against the interpolated median at each channel's extreme on the way.
    for (double t_ex : {t_ex0, t_ex1}) {
      if (t_ex > 0 && t_ex < 1) {
        double t_end[2] = {0, 1};
        float em[2] = {am, dm};
        const int side = t_ex > t[i] ? 1 : 0;
        t_end[side] = t_ex;
        em[side] = interpolated_median(a, l, q, t_ex);
        flags |= cl.range_test(t_end[0], t_end[1], t[i], em[0], em[1], xm);
      }
    }
    if (cl.evaluate(t[i], flags)) return true;
  }
  return false;
}

bool has_diagonal_artifact(const Classifier& cl, float am, float dm, const float* a, const float* b,
                           const float* c, const float* d) {
  if (!(std::fabs(am - cl.edge) >= std::fabs(dm - cl.edge))) return false;
  float abc[3], l[3], q[3];
  double t_ex[3];
  for (int i = 0; i < 3; ++i) {
    abc[i] = a[i] - b[i] - c[i];
    l[i] = -a[i] - abc[i];
    q[i] = d[i] + abc[i];
    t_ex[i] = -0.5 * l[i] / q[i];
  }
  return has_diagonal_artifact_inner(cl, am, dm, a, l, q, a[1] - a[0], b[1] - b[0] + c[1] - c[0],
                                     d[1] - d[0], t_ex[0], t_ex[1]) ||
         has_diagonal_artifact_inner(cl, am, dm, a, l, q, a[2] - a[1], b[2] - b[1] + c[2] - c[1],
                                     d[2] - d[1], t_ex[1], t_ex[2]) ||
         has_diagonal_artifact_inner(cl, am, dm, a, l, q, a[0] - a[2], b[0] - b[2] + c[0] - c[2],
                                     d[0] - d[2], t_ex[2], t_ex[0]);
}

class Corrector {
 public:
  Corrector(const Field& field, const Shape& shape, DistanceFinder& finder,
            const Projection& projection, DistanceRange range, const ErrorCorrectionConfig& config)
      : field_(field),
        shape_(shape),
        finder_(finder),
        projection_(projection),
        range_(range),
        config_(config),
        stencil_(static_cast<std::size_t>(field.width) * field.height, 0),
        medians_(stencil_.size()) {
    inv_range_ = 1 / (range.upper - range.lower);
    edge_ = static_cast<float>(-range.lower * inv_range_);
    // One texel's worth of change in the encoded value, per direction.
    const double ux = inv_range_ / std::fabs(projection.scale.x);
    const double uy = inv_range_ / std::fabs(projection.scale.y);
    h_unit_ = ux;
    v_unit_ = uy;
    d_unit_ = std::sqrt(ux * ux + uy * uy);
    // The field does not change until apply(): each texel's median once.
    for (std::size_t i = 0; i < medians_.size(); ++i) medians_[i] = med(field_.pixels + 3 * i);
  }

  float median_at(int x, int y) const { return medians_[static_cast<std::size_t>(y) * field_.width + x]; }

  std::uint8_t& stencil(int x, int y) {
    return stencil_[static_cast<std::size_t>(y) * field_.width + x];
  }

  void protect_corners() {
    for (const Contour& contour : shape_.contours) {
      if (contour.edges.empty()) continue;
      const EdgeSegment* prev = &contour.edges.back();
      for (const EdgeSegment& e : contour.edges) {
        const int common = static_cast<int>(prev->color) & static_cast<int>(e.color);
        // A change of colour that keeps at most one channel is a corner.
        if (!(common & (common - 1))) {
          Vector2 p{(e.start().x + projection_.translate.x) * projection_.scale.x,
                    (e.start().y + projection_.translate.y) * projection_.scale.y};
          if (shape_.inverse_y_axis) p.y = field_.height - p.y;
          const double lf = std::floor(p.x - 0.5), bf = std::floor(p.y - 0.5);
          if (lf >= -1 && lf < field_.width && bf >= -1 && bf < field_.height) {
            const int l = static_cast<int>(lf), b = static_cast<int>(bf);
            for (int y = b; y <= b + 1; ++y)
              for (int x = l; x <= l + 1; ++x)
                if (x >= 0 && x < field_.width && y >= 0 && y < field_.height)
                  stencil(x, y) |= kProtected;
          }
        }
        prev = &e;
      }
    }
  }

  void protect_edges() {
    const int w = field_.width, h = field_.height;
    auto pair = [&](int ax, int ay, int bx, int by, double unit) {
      const float* a = field_.at(ax, ay);
      const float* b = field_.at(bx, by);
      const float am = median_at(ax, ay), bm = median_at(bx, by);
      if (std::fabs(am - edge_) + std::fabs(bm - edge_) <
          static_cast<float>(kProtectionRadiusTolerance * unit)) {
        const int mask = edge_between_texels(a, b);
        protect_extreme_channels(stencil(ax, ay), a, am, mask);
        protect_extreme_channels(stencil(bx, by), b, bm, mask);
      }
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x + 1 < w; ++x) pair(x, y, x + 1, y, h_unit_);
    for (int y = 0; y + 1 < h; ++y)
      for (int x = 0; x < w; ++x) pair(x, y, x, y + 1, v_unit_);
    for (int y = 0; y + 1 < h; ++y)
      for (int x = 0; x + 1 < w; ++x) {
        pair(x, y, x + 1, y + 1, d_unit_);
        pair(x + 1, y, x, y + 1, d_unit_);
      }
  }

  void protect_all() {
    for (std::uint8_t& s : stencil_) s |= kProtected;
  }

  // Marks texels whose interpolation with any of their eight neighbours makes an
  // artifact. With `check_distance`, a candidate is confirmed by the exact
  // distance: flattening it must bring the interpolated value nearer.
  void find_errors(bool check_distance) {
    const int w = field_.width, h = field_.height;
    const double ratio = config_.min_deviation_ratio;
    const double h_span = ratio * h_unit_, v_span = ratio * v_unit_, d_span = ratio * d_unit_;
    Checker checker{&field_, &finder_, nullptr, {}, {}, {}, range_.lower, inv_range_,
                    config_.min_improve_ratio};
    // Per texel and channel: above (bits 0-2) or below (bits 3-5) the outline value.
    sides_.resize(stencil_.size());
    for (std::size_t i = 0; i < sides_.size(); ++i) {
      const float* q = field_.pixels + 3 * i;
      std::uint8_t m = 0;
      for (int k = 0; k < 3; ++k) {
        if (q[k] > edge_) m |= static_cast<std::uint8_t>(1 << k);
        if (q[k] < edge_) m |= static_cast<std::uint8_t>(8 << k);
      }
      sides_[i] = m;
    }
    // Per texel, the sides every texel of its 3x3 block shares: where two
    // channels stay above (or below) the outline over the block, so does the
    // median of anything interpolated there, and no test of a protected
    // texel can find an inversion.
    std::vector<std::uint8_t> row_sides(sides_.size());
    settled_.resize(sides_.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        row_sides[i] = sides_[i] & (x > 0 ? sides_[i - 1] : 0x3f) & (x + 1 < w ? sides_[i + 1] : 0x3f);
      }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const std::uint8_t block = row_sides[i] & (y > 0 ? row_sides[i - w] : 0x3f) &
                                   (y + 1 < h ? row_sides[i + w] : 0x3f);
        settled_[i] = holds_median_side(block & 7, block >> 3);
      }
    if (!check_distance) find_loud_pairs(h_span, v_span, d_span);
    const double y_sign = shape_.inverse_y_axis ? -1 : 1;
    checker.texel_size = {1 / projection_.scale.x, y_sign / projection_.scale.y};
    for (int row = 0; row < h; ++row) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t& st = stencil(x, row);
        if (check_distance && (st & kError)) continue;
        const bool prot = (st & kProtected) != 0;
        const int index = row * w + x;
        if (prot && settled_[static_cast<std::size_t>(index)]) continue;
        const std::uint8_t loud = check_distance ? 0xff : loud_[static_cast<std::size_t>(index)];
        if (!loud) continue;
        const float* c = field_.at(x, row);
        const float cm = medians_[static_cast<std::size_t>(index)];
        const Checker* ck = nullptr;
        if (check_distance) {
          const double shape_row = shape_.inverse_y_axis ? h - 1 - row : row;
          checker.msd = c;
          checker.field_coord = {x + 0.5, row + 0.5};
          checker.shape_coord = {(x + 0.5) / projection_.scale.x - projection_.translate.x,
                                 (shape_row + 0.5) / projection_.scale.y - projection_.translate.y};
          ck = &checker;
        }
        auto cls = [&](double span, double dx, double dy) {
          return Classifier{span, prot, edge_, ck, Vector2{dx, dy}};
        };
        const float* l = x > 0 ? field_.at(x - 1, row) : nullptr;
        const float* b = row > 0 ? field_.at(x, row - 1) : nullptr;
        const float* r = x + 1 < w ? field_.at(x + 1, row) : nullptr;
        const float* t = row + 1 < h ? field_.at(x, row + 1) : nullptr;
        // Two cheap tests that rule an artifact out exactly: the pairs found
        // quiet above, and for a protected texel, which only counts
        // inversions, texels where the median cannot change side (two
        // channels keep theirs).
        auto keeps_sides = [&](std::initializer_list<int> offsets) {
          if (!prot) return false;
          std::uint8_t above = 7, below = 7;
          for (int o : offsets) {
            above &= sides_[static_cast<std::size_t>(index + o)] & 7;
            below &= sides_[static_cast<std::size_t>(index + o)] >> 3;
          }
          return holds_median_side(above, below);
        };
        auto lin_test = [&](const float* q, int offset, double span, double dx, double dy, int dir) {
          if (!(loud >> dir & 1) || keeps_sides({0, offset})) return false;
          const float qm = medians_[static_cast<std::size_t>(index + offset)];
          return has_linear_artifact(cls(span, dx, dy), cm, qm, c, q);
        };
        auto diag_test = [&](const float* p1, const float* p2, const float* d, int o1, int o2,
                             int od, double dx, double dy, int dir) {
          if (!(loud >> dir & 1) || keeps_sides({0, o1, o2, od})) return false;
          const float dm = medians_[static_cast<std::size_t>(index + od)];
          return has_diagonal_artifact(cls(d_span, dx, dy), cm, dm, c, p1, p2, d);
        };
        const float* lb = l && b ? field_.at(x - 1, row - 1) : nullptr;
        const float* rb = r && b ? field_.at(x + 1, row - 1) : nullptr;
        const float* lt = l && t ? field_.at(x - 1, row + 1) : nullptr;
        const float* rt = r && t ? field_.at(x + 1, row + 1) : nullptr;
        const bool error =
            (l && lin_test(l, -1, h_span, -1, 0, kLeft)) || (b && lin_test(b, -w, v_span, 0, -1, kBelow)) ||
            (r && lin_test(r, 1, h_span, 1, 0, kRight)) || (t && lin_test(t, w, v_span, 0, 1, kAbove)) ||
            (lb && diag_test(l, b, lb, -1, -w, -w - 1, -1, -1, kLeftBelow)) ||
            (rb && diag_test(r, b, rb, 1, -w, -w + 1, 1, -1, kRightBelow)) ||
            (lt && diag_test(l, t, lt, -1, w, w - 1, -1, 1, kLeftAbove)) ||
            (rt && diag_test(r, t, rt, 1, w, w + 1, 1, 1, kRightAbove));
        if (error) st |= kError;
      }
    }
  }

  void apply() {
    const std::size_t n = stencil_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!(stencil_[i] & kError)) continue;
      float* c = field_.pixels + 3 * i;
      const float m = med(c);
      c[0] = c[1] = c[2] = m;
    }
  }

 private:
  // The neighbours of a texel, as bits of loud_.
  enum { kLeft, kBelow, kRight, kAbove, kLeftBelow, kRightBelow, kLeftAbove, kRightAbove };

  // Without the distance check only a deviation beyond the span counts, and
  // no channel moves farther than its own slope allows: a pair (or a
  // diagonal's four texels) whose channels all change less cannot make an
  // artifact. Each pair is measured once for both its texels.
  void find_loud_pairs(double h_span, double v_span, double d_span) {
    const int w = field_.width, h = field_.height;
    const std::size_t n = stencil_.size();
    loud_.assign(n, 0);
    // The channels apart, so that the passes below run several texels at once.
    for (int k = 0; k < 3; ++k) {
      planes_[k].resize(n);
      for (std::size_t i = 0; i < n; ++i) planes_[k][i] = field_.pixels[3 * i + k];
    }
    const float* c0 = planes_[0].data();
    const float* c1 = planes_[1].data();
    const float* c2 = planes_[2].data();
    flags_.resize(n);
    std::uint8_t* flag = flags_.data();
    // Marks texel i towards `dir_a` and texel i + step back towards `dir_b`
    // where the pass flagged i.
    auto mark = [&](int x_end, int y_end, int step, int dir_a, int dir_b) {
      for (int y = 0; y < y_end; ++y)
        for (int i = y * w, e = y * w + x_end; i < e; ++i) loud_[i] |= static_cast<std::uint8_t>(flag[i] << dir_a);
      for (int y = 0; y < y_end; ++y)
        for (int i = y * w, e = y * w + x_end; i < e; ++i)
          loud_[i + step] |= static_cast<std::uint8_t>(flag[i] << dir_b);
    };
    auto linear = [&](int step, int x_end, int y_end, double span) {
      const float limit = float_below(span * kQuietMargin);
      for (int y = 0; y < y_end; ++y)
        for (int i = y * w, e = y * w + x_end; i < e; ++i) {
          const float m = std::max(std::max(std::fabs(c0[i] - c0[i + step]), std::fabs(c1[i] - c1[i + step])),
                                   std::fabs(c2[i] - c2[i + step]));
          flag[i] = m > limit;
        }
    };
    // From a over p1 and p2 to d (offsets from the cell's first texel); the
    // same three changes seen from d.
    const float d_limit = float_below(d_span * kQuietMargin);
    auto diagonal = [&](int a, int p1, int p2, int d) {
      auto change = [&](const float* c, int i) {
        const float lin = c[i + p1] + c[i + p2] - 2 * c[i + a];
        const float quad = c[i + a] - c[i + p1] - c[i + p2] + c[i + d];
        return std::max(std::max(std::fabs(lin), std::fabs(lin + quad)), std::fabs(lin + 2 * quad));
      };
      for (int y = 0; y + 1 < h; ++y)
        for (int i = y * w, e = y * w + w - 1; i < e; ++i)
          flag[i] = std::max(std::max(change(c0, i), change(c1, i)), change(c2, i)) > d_limit;
    };
    linear(1, w - 1, h, h_span);
    mark(w - 1, h, 1, kRight, kLeft);
    linear(w, w, h - 1, v_span);
    mark(w, h - 1, w, kAbove, kBelow);
    diagonal(0, 1, w, w + 1);
    mark(w - 1, h - 1, w + 1, kRightAbove, kLeftBelow);
    diagonal(1, 0, w + 1, w);
    for (int y = 0; y + 1 < h; ++y)
      for (int i = y * w, e = y * w + w - 1; i < e; ++i) {
        loud_[i + 1] |= static_cast<std::uint8_t>(flag[i] << kLeftAbove);
        loud_[i + w] |= static_cast<std::uint8_t>(flag[i] << kRightBelow);
      }
  }

  // The largest float not above x: a float exceeds it exactly when it exceeds x.
  static float float_below(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
  }

  // Channels whose value crosses the outline between a and b while being the median there.
  int edge_between_texels(const float* a, const float* b) const {
    int mask = 0;
    for (int ch = 0; ch < 3; ++ch) {
      // A channel on one side at both texels does not cross.
      if ((a[ch] > edge_ && b[ch] > edge_) || (a[ch] < edge_ && b[ch] < edge_)) continue;
      const double t = (a[ch] - static_cast<double>(edge_)) / (a[ch] - b[ch]);
      if (t > 0 && t < 1) {
        const float c[3] = {lerp(a[0], b[0], t), lerp(a[1], b[1], t), lerp(a[2], b[2], t)};
        if (median(c[0], c[1], c[2]) == c[ch]) mask |= 1 << ch;
      }
    }
    return mask;
  }
  static void protect_extreme_channels(std::uint8_t& st, const float* msd, float m, int mask) {
    if (((mask & 1) && msd[0] != m) || ((mask & 2) && msd[1] != m) || ((mask & 4) && msd[2] != m))
      st |= kProtected;
  }

  const Field& field_;
  const Shape& shape_;
  DistanceFinder& finder_;
  const Projection& projection_;
  DistanceRange range_;
  const ErrorCorrectionConfig& config_;
  std::vector<std::uint8_t> stencil_;
  std::vector<std::uint8_t> sides_;
  std::vector<std::uint8_t> loud_;  // per texel, the neighbours it may make an artifact with
  std::vector<float> planes_[3];     // the field's channels apart
  std::vector<std::uint8_t> flags_;  // per texel, a pass's finding
  std::vector<std::uint8_t> settled_;  // every channel keeps one side over the 3x3 block
  std::vector<float> medians_;
  double inv_range_ = 1, h_unit_ = 0, v_unit_ = 0, d_unit_ = 0;
  float edge_ = 0.5f;
};

}  // namespace

void correct_errors(float* pixels, std::uint32_t width, std::uint32_t height, const Shape& shape,
                    DistanceFinder& finder, const Projection& projection, DistanceRange range,
                    const ErrorCorrectionConfig& config) {
  if (config.mode == ErrorCorrectionMode::Disabled) return;
  const Field field{pixels, static_cast<int>(width), static_cast<int>(height)};
  Corrector corrector(field, shape, finder, projection, range, config);
  switch (config.mode) {
    case ErrorCorrectionMode::Disabled:
    case ErrorCorrectionMode::Indiscriminate: break;
    case ErrorCorrectionMode::EdgePriority:
      corrector.protect_corners();
      corrector.protect_edges();
      break;
    case ErrorCorrectionMode::EdgeOnly: corrector.protect_all(); break;
  }
  const DistanceCheckMode check = config.distance_check_mode;
  if (check == DistanceCheckMode::DoNotCheckDistance ||
      (check == DistanceCheckMode::CheckDistanceAtEdge && config.mode != ErrorCorrectionMode::EdgeOnly)) {
    corrector.find_errors(false);
    // What is left unmarked now is checked against the exact distance below.
    if (check == DistanceCheckMode::CheckDistanceAtEdge) corrector.protect_all();
  }
  if (check == DistanceCheckMode::AlwaysCheckDistance ||
      check == DistanceCheckMode::CheckDistanceAtEdge)
    corrector.find_errors(true);
  corrector.apply();
}

}  // namespace kd_msdf::detail
