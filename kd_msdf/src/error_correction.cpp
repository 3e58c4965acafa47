#include "error_correction.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// The channels' difference along the diagonal is a quadratic Bezier with
// control values da, dbc / 2 and dd: of one sign, it has no root between.
bool keeps_sign(float da, float dbc, float dd) {
  return (da > 0 && dbc > 0 && dd > 0) || (da < 0 && dbc < 0 && dd < 0);
}

// From a over b and c to d; l and q the linear and quadratic terms per channel.
struct Diagonal {
  const float* a;
  float l[3], q[3];
  // Where channel i has its extreme on the way; only needed once a root is found.
  double t_ex(int i) const { return -0.5 * l[i] / q[i]; }
};

bool has_diagonal_artifact_inner(const Classifier& cl, float am, float dm, const Diagonal& dg,
                                 float da, float dbc, float dd, int ex0, int ex1) {
  double t[2];
  const int solutions = solve_quadratic(t, dd - dbc + da, dbc - da - da, da);
  for (int i = 0; i < solutions; ++i) {
    if (!(t[i] > kArtifactTEpsilon && t[i] < 1 - kArtifactTEpsilon)) continue;
    const float xm = interpolated_median(dg.a, dg.l, dg.q, t[i]);
    int flags = cl.range_test(0, 1, t[i], am, dm, xm);
    // Also test against the interpolated median at each channel's extreme on the way.
    for (const int ex : {ex0, ex1}) {
      const double t_ex = dg.t_ex(ex);
      if (t_ex > 0 && t_ex < 1) {
        double t_end[2] = {0, 1};
        float em[2] = {am, dm};
        const int side = t_ex > t[i] ? 1 : 0;
        t_end[side] = t_ex;
        em[side] = interpolated_median(dg.a, dg.l, dg.q, t_ex);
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
  const float da[3] = {a[1] - a[0], a[2] - a[1], a[0] - a[2]};
  const float dbc[3] = {b[1] - b[0] + c[1] - c[0], b[2] - b[1] + c[2] - c[1], b[0] - b[2] + c[0] - c[2]};
  const float dd[3] = {d[1] - d[0], d[2] - d[1], d[0] - d[2]};
  const bool crosses[3] = {!keeps_sign(da[0], dbc[0], dd[0]), !keeps_sign(da[1], dbc[1], dd[1]),
                           !keeps_sign(da[2], dbc[2], dd[2])};
  if (!(crosses[0] || crosses[1] || crosses[2])) return false;
  Diagonal dg{a, {}, {}};
  for (int i = 0; i < 3; ++i) {
    const float abc = a[i] - b[i] - c[i];
    dg.l[i] = -a[i] - abc;
    dg.q[i] = d[i] + abc;
  }
  for (int k = 0; k < 3; ++k)
    if (crosses[k] && has_diagonal_artifact_inner(cl, am, dm, dg, da[k], dbc[k], dd[k], k, (k + 1) % 3))
      return true;
  return false;
}

// The neighbours of a texel, as bits of a direction mask.
enum { kLeft, kBelow, kRight, kAbove, kLeftBelow, kRightBelow, kLeftAbove, kRightAbove };

// What the whole-field passes read and write; every array one entry a texel.
struct Passes {
  int w, h;
  float edge;
  float h_limit, v_limit, d_limit;  // a channel changing less is quiet
  const float* pixels;
  float *c0, *c1, *c2;  // the channels apart
  float* median;
  float* distance;      // the median's distance from the outline value
  std::uint8_t* sides;  // per channel above (bits 0-2) or below (bits 3-5) the outline value
  std::uint8_t* may_cross;  // directions where channels cross and the texel is the one reported
  std::uint8_t* loud;       // those where besides some channel changes more than the span
  // One pass's findings, as direction bits of its pair's first texel (a) and
  // of its second (b).
  std::uint8_t *cross_a, *loud_a, *cross_b, *loud_b;
};

[[gnu::always_inline]] inline void prepare_at(const Passes& p, std::size_t i) {
  const float e = p.edge;
  const float a = p.c0[i], b = p.c1[i], c = p.c2[i];
  const float m = median(a, b, c);
  p.median[i] = m;
  p.distance[i] = std::fabs(m - e);
  p.sides[i] = static_cast<std::uint8_t>((a > e) | (b > e) << 1 | (c > e) << 2 | (a < e) << 3 | (b < e) << 4 |
                                         (c < e) << 5);
}

// The channels apart, then each texel's median, its distance and sides.
template <class Kernels>
void prepare(const Passes& p) {
  const std::size_t n = static_cast<std::size_t>(p.w) * p.h;
  for (std::size_t i = 0; i < n; ++i) {
    p.c0[i] = p.pixels[3 * i];
    p.c1[i] = p.pixels[3 * i + 1];
    p.c2[i] = p.pixels[3 * i + 2];
  }
  Kernels::texels(p, n);
}

// The linear classifier finds a crossing only where some channel pair's
// difference is above zero at one texel and below at the other: a zero at
// either end puts the crossing at that texel, which does not count.
[[gnu::always_inline]] inline void linear_at(const Passes& p, int i, int step, float limit, std::uint8_t bit_a,
                                             std::uint8_t bit_b) {
  const int j = i + step;
  const float di[3] = {p.c1[i] - p.c0[i], p.c2[i] - p.c1[i], p.c0[i] - p.c2[i]};
  const float dj[3] = {p.c1[j] - p.c0[j], p.c2[j] - p.c1[j], p.c0[j] - p.c2[j]};
  bool crosses = false;
  for (int k = 0; k < 3; ++k) crosses |= (di[k] > 0 && dj[k] < 0) || (di[k] < 0 && dj[k] > 0);
  const float m = std::max(std::max(std::fabs(p.c0[i] - p.c0[j]), std::fabs(p.c1[i] - p.c1[j])),
                           std::fabs(p.c2[i] - p.c2[j]));
  const bool loud = crosses && m > limit;
  const bool from_i = p.distance[i] >= p.distance[j], from_j = p.distance[j] >= p.distance[i];
  p.cross_a[i] = crosses && from_i ? bit_a : 0;
  p.loud_a[i] = loud && from_i ? bit_a : 0;
  p.cross_b[i] = crosses && from_j ? bit_b : 0;
  p.loud_b[i] = loud && from_j ? bit_b : 0;
}

// Whether the classifier can find a root between for a channel pair, its
// difference a quadratic Bezier with control values da (at the texel
// tested), dbc / 2 and dd: not where it keeps one sign; nor where it is zero
// at the texel and keeps one sign or zero beyond, for then the roots come
// out exactly at the ends or outside.
[[gnu::always_inline]] inline bool pair_keeps_sign(float da, float dbc, float dd) {
  return (da > 0 && dbc > 0 && dd > 0) || (da < 0 && dbc < 0 && dd < 0) ||
         (da == 0 && ((dbc >= 0 && dd >= 0) || (dbc <= 0 && dd <= 0)));
}

// Over the cells, from a over p1 and p2 to d (offsets from the cell's first
// texel). The quiet test measures the three changes on that way; the
// crossing test sums p1's difference before p2's from a, and p2's before
// p1's from d, as the texel at either end does.
[[gnu::always_inline]] inline float diagonal_change(const float* c, int a, int p1, int p2, int d) {
  const float lin = c[p1] + c[p2] - 2 * c[a];
  const float quad = c[a] - c[p1] - c[p2] + c[d];
  return std::max(std::max(std::fabs(lin), std::fabs(lin + quad)), std::fabs(lin + 2 * quad));
}
[[gnu::always_inline]] inline void diagonal_at(const Passes& p, int i, int a, int p1, int p2, int d,
                                               std::uint8_t bit_a, std::uint8_t bit_b) {
  const float* c0 = p.c0;
  const float* c1 = p.c1;
  const float* c2 = p.c2;
  const int A = i + a, P = i + p1, Q = i + p2, D = i + d;
  const bool loud =
      std::max(std::max(diagonal_change(c0, A, P, Q, D), diagonal_change(c1, A, P, Q, D)),
               diagonal_change(c2, A, P, Q, D)) > p.d_limit;
  const float da[3] = {c1[A] - c0[A], c2[A] - c1[A], c0[A] - c2[A]};
  const float dd[3] = {c1[D] - c0[D], c2[D] - c1[D], c0[D] - c2[D]};
  const float pq[3] = {c1[P] - c0[P] + c1[Q] - c0[Q], c2[P] - c1[P] + c2[Q] - c1[Q], c0[P] - c2[P] + c0[Q] - c2[Q]};
  const float qp[3] = {c1[Q] - c0[Q] + c1[P] - c0[P], c2[Q] - c1[Q] + c2[P] - c1[P], c0[Q] - c2[Q] + c0[P] - c2[P]};
  bool from_a = false, from_d = false;
  for (int k = 0; k < 3; ++k) {
    from_a |= !pair_keeps_sign(da[k], pq[k], dd[k]);
    from_d |= !pair_keeps_sign(dd[k], qp[k], da[k]);
  }
  from_a &= p.distance[A] >= p.distance[D];
  from_d &= p.distance[D] >= p.distance[A];
  p.cross_a[i] = from_a ? bit_a : 0;
  p.loud_a[i] = from_a && loud ? bit_a : 0;
  p.cross_b[i] = from_d ? bit_b : 0;
  p.loud_b[i] = from_d && loud ? bit_b : 0;
}

// A pass over pairs (i + a, i + b) for i in [0, count), rows laid end to end:
// `skip_row_ends` drops the pairs that would run from a row's last texel on.
void finish_pass(const Passes& p, int count, bool skip_row_ends, int a, int b) {
  if (skip_row_ends)
    for (int i = p.w - 1; i < count; i += p.w) p.cross_a[i] = p.loud_a[i] = p.cross_b[i] = p.loud_b[i] = 0;
  std::uint8_t* __restrict cross = p.may_cross;
  std::uint8_t* __restrict loud = p.loud;
  const std::uint8_t* __restrict ca = p.cross_a;
  const std::uint8_t* __restrict la = p.loud_a;
  const std::uint8_t* __restrict cb = p.cross_b;
  const std::uint8_t* __restrict lb = p.loud_b;
  for (int i = 0; i < count; ++i) {
    cross[i + a] |= ca[i];
    loud[i + a] |= la[i];
  }
  for (int i = 0; i < count; ++i) {
    cross[i + b] |= cb[i];
    loud[i + b] |= lb[i];
  }
}

// The passes over each kind of pair; `Kernels` fills a pass's findings for
// i in [0, count).
template <class Kernels>
void find_pair_bits(const Passes& p) {
  const int w = p.w, h = p.h;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::fill(p.may_cross, p.may_cross + n, 0);
  std::fill(p.loud, p.loud + n, 0);
  auto bit = [](int dir) { return static_cast<std::uint8_t>(1 << dir); };
  // Right and left neighbours.
  const int horizontal = (h - 1) * w + w - 1;
  Kernels::linear(p, horizontal, 1, p.h_limit, bit(kRight), bit(kLeft));
  finish_pass(p, horizontal, true, 0, 1);
  if (h < 2) return;
  const int vertical = (h - 1) * w;
  Kernels::linear(p, vertical, w, p.v_limit, bit(kAbove), bit(kBelow));
  finish_pass(p, vertical, false, 0, w);
  // A cell's corners: s (x, y), r (x + 1, y), t (x, y + 1), u (x + 1, y + 1).
  // s to u over r then t; r to t over s then u.
  const int cells = (h - 2) * w + w - 1;
  Kernels::diagonal(p, cells, 0, 1, w, w + 1, bit(kRightAbove), bit(kLeftBelow));
  finish_pass(p, cells, true, 0, w + 1);
  Kernels::diagonal(p, cells, 1, 0, w + 1, w, bit(kLeftAbove), bit(kRightBelow));
  finish_pass(p, cells, true, 1, w);
}

struct PortableKernels {
  static void texels(const Passes& p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) prepare_at(p, i);
  }
  static void linear(const Passes& p, int count, int step, float limit, std::uint8_t bit_a, std::uint8_t bit_b) {
    for (int i = 0; i < count; ++i) linear_at(p, i, step, limit, bit_a, bit_b);
  }
  static void diagonal(const Passes& p, int count, int a, int p1, int p2, int d, std::uint8_t bit_a,
                       std::uint8_t bit_b) {
    for (int i = 0; i < count; ++i) diagonal_at(p, i, a, p1, p2, d, bit_a, bit_b);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define KD_MSDF_WIDE 1
// Eight texels at once, each lane computed as the scalar code computes it:
// the same float operations in the same order, max as std::max picks.
#define KD_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline
KD_AVX2 __m256 abs8(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
KD_AVX2 __m256 max8(__m256 a, __m256 b) { return _mm256_blendv_ps(a, b, _mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
KD_AVX2 __m256 gt8(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
KD_AVX2 __m256 lt8(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
KD_AVX2 __m256 ge8(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
KD_AVX2 __m256 le8(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
KD_AVX2 __m256 eq8(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
KD_AVX2 __m256 and8(__m256 a, __m256 b) { return _mm256_and_ps(a, b); }
KD_AVX2 __m256 or8(__m256 a, __m256 b) { return _mm256_or_ps(a, b); }
// Lanes of a mask to eight bytes of `bit` or zero.
KD_AVX2 void store_bits(std::uint8_t* out, __m256 mask, std::uint8_t bit) {
  const __m256i m = _mm256_castps_si256(mask);
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  const __m128i bytes = _mm_and_si128(_mm_packs_epi16(words, words), _mm_set1_epi8(static_cast<char>(bit)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
}
KD_AVX2 __m256i side_bits(__m256 mask, int bit) {
  return _mm256_and_si256(_mm256_castps_si256(mask), _mm256_set1_epi32(bit));
}
KD_AVX2 __m256 keeps_sign8(__m256 da, __m256 dbc, __m256 dd) {
  const __m256 z = _mm256_setzero_ps();
  const __m256 above = and8(and8(gt8(da, z), gt8(dbc, z)), gt8(dd, z));
  const __m256 below = and8(and8(lt8(da, z), lt8(dbc, z)), lt8(dd, z));
  const __m256 flat = and8(eq8(da, z), or8(and8(ge8(dbc, z), ge8(dd, z)), and8(le8(dbc, z), le8(dd, z))));
  return or8(or8(above, below), flat);
}

struct Avx2Kernels {
  [[gnu::target("avx2")]] static void texels(const Passes& p, std::size_t n) {
    const __m256 e = _mm256_set1_ps(p.edge);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 a = _mm256_loadu_ps(p.c0 + i), b = _mm256_loadu_ps(p.c1 + i), c = _mm256_loadu_ps(p.c2 + i);
      // median(): lo and hi of a and b as a < b picks them, then c held between.
      const __m256 a_lt_b = lt8(a, b);
      const __m256 lo = _mm256_blendv_ps(b, a, a_lt_b), hi = _mm256_blendv_ps(a, b, a_lt_b);
      const __m256 m = _mm256_blendv_ps(_mm256_blendv_ps(c, hi, gt8(c, hi)), lo, lt8(c, lo));
      _mm256_storeu_ps(p.median + i, m);
      _mm256_storeu_ps(p.distance + i, abs8(_mm256_sub_ps(m, e)));
      const __m256i bits = _mm256_or_si256(
          _mm256_or_si256(_mm256_or_si256(side_bits(gt8(a, e), 1), side_bits(gt8(b, e), 2)),
                          _mm256_or_si256(side_bits(gt8(c, e), 4), side_bits(lt8(a, e), 8))),
          _mm256_or_si256(side_bits(lt8(b, e), 16), side_bits(lt8(c, e), 32)));
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p.sides + i), _mm_packus_epi16(words, words));
    }
    for (; i < n; ++i) prepare_at(p, i);
  }
  [[gnu::target("avx2")]] static void linear(const Passes& p, int count, int step, float limit,
                                             std::uint8_t bit_a, std::uint8_t bit_b) {
    const __m256 z = _mm256_setzero_ps(), lim = _mm256_set1_ps(limit);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
      const int j = i + step;
      const __m256 a0 = _mm256_loadu_ps(p.c0 + i), a1 = _mm256_loadu_ps(p.c1 + i), a2 = _mm256_loadu_ps(p.c2 + i);
      const __m256 b0 = _mm256_loadu_ps(p.c0 + j), b1 = _mm256_loadu_ps(p.c1 + j), b2 = _mm256_loadu_ps(p.c2 + j);
      const __m256 di[3] = {_mm256_sub_ps(a1, a0), _mm256_sub_ps(a2, a1), _mm256_sub_ps(a0, a2)};
      const __m256 dj[3] = {_mm256_sub_ps(b1, b0), _mm256_sub_ps(b2, b1), _mm256_sub_ps(b0, b2)};
      __m256 crosses = z;
      for (int k = 0; k < 3; ++k)
        crosses = or8(crosses, or8(and8(gt8(di[k], z), lt8(dj[k], z)), and8(lt8(di[k], z), gt8(dj[k], z))));
      const __m256 m = max8(max8(abs8(_mm256_sub_ps(a0, b0)), abs8(_mm256_sub_ps(a1, b1))),
                            abs8(_mm256_sub_ps(a2, b2)));
      const __m256 loud = and8(crosses, gt8(m, lim));
      const __m256 dist_i = _mm256_loadu_ps(p.distance + i), dist_j = _mm256_loadu_ps(p.distance + j);
      const __m256 from_i = ge8(dist_i, dist_j), from_j = ge8(dist_j, dist_i);
      store_bits(p.cross_a + i, and8(crosses, from_i), bit_a);
      store_bits(p.loud_a + i, and8(loud, from_i), bit_a);
      store_bits(p.cross_b + i, and8(crosses, from_j), bit_b);
      store_bits(p.loud_b + i, and8(loud, from_j), bit_b);
    }
    for (; i < count; ++i) linear_at(p, i, step, limit, bit_a, bit_b);
  }

  [[gnu::target("avx2")]] static void diagonal(const Passes& p, int count, int a, int p1, int p2, int d,
                                               std::uint8_t bit_a, std::uint8_t bit_b) {
    const __m256 two = _mm256_set1_ps(2), lim = _mm256_set1_ps(p.d_limit);
    const float* c[3] = {p.c0, p.c1, p.c2};
    int i = 0;
    for (; i + 8 <= count; i += 8) {
      __m256 va[3], vp[3], vq[3], vd[3];
      for (int k = 0; k < 3; ++k) {
        va[k] = _mm256_loadu_ps(c[k] + i + a);
        vp[k] = _mm256_loadu_ps(c[k] + i + p1);
        vq[k] = _mm256_loadu_ps(c[k] + i + p2);
        vd[k] = _mm256_loadu_ps(c[k] + i + d);
      }
      __m256 change[3];
      for (int k = 0; k < 3; ++k) {
        const __m256 lin = _mm256_sub_ps(_mm256_add_ps(vp[k], vq[k]), _mm256_mul_ps(two, va[k]));
        const __m256 quad = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(va[k], vp[k]), vq[k]), vd[k]);
        change[k] = max8(max8(abs8(lin), abs8(_mm256_add_ps(lin, quad))),
                         abs8(_mm256_add_ps(lin, _mm256_mul_ps(two, quad))));
      }
      const __m256 loud = gt8(max8(max8(change[0], change[1]), change[2]), lim);
      __m256 from_a = _mm256_setzero_ps(), from_d = _mm256_setzero_ps();
      const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
      for (int k = 0; k < 3; ++k) {
        const int n = (k + 1) % 3;
        const __m256 da = _mm256_sub_ps(va[n], va[k]), dd = _mm256_sub_ps(vd[n], vd[k]);
        const __m256 pq = _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(vp[n], vp[k]), vq[n]), vq[k]);
        const __m256 qp = _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(vq[n], vq[k]), vp[n]), vp[k]);
        from_a = or8(from_a, _mm256_xor_ps(keeps_sign8(da, pq, dd), all));
        from_d = or8(from_d, _mm256_xor_ps(keeps_sign8(dd, qp, da), all));
      }
      const __m256 dist_a = _mm256_loadu_ps(p.distance + i + a), dist_d = _mm256_loadu_ps(p.distance + i + d);
      from_a = and8(from_a, ge8(dist_a, dist_d));
      from_d = and8(from_d, ge8(dist_d, dist_a));
      store_bits(p.cross_a + i, from_a, bit_a);
      store_bits(p.loud_a + i, and8(from_a, loud), bit_a);
      store_bits(p.cross_b + i, from_d, bit_b);
      store_bits(p.loud_b + i, and8(from_d, loud), bit_b);
    }
    for (; i < count; ++i) diagonal_at(p, i, a, p1, p2, d, bit_a, bit_b);
  }
};
#undef KD_AVX2

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Runs `pass` with the AVX2 kernels where they may be used, else the portable ones.
template <class Pass>
void with_kernels(bool wide, Pass pass) {
#ifdef KD_MSDF_WIDE
  if (wide && has_avx2()) return pass(Avx2Kernels{});
#else
  (void)wide;
#endif
  pass(PortableKernels{});
}

class Corrector {
 public:
  Corrector(const Field& field, const Shape& shape, DistanceFinder& finder,
            const Projection& projection, DistanceRange range, const ErrorCorrectionConfig& config,
            CorrectorOptions options)
      : field_(field),
        shape_(shape),
        finder_(finder),
        projection_(projection),
        range_(range),
        config_(config),
        options_(options),
        stencil_(static_cast<std::size_t>(field.width) * field.height, 0) {
    inv_range_ = 1 / (range.upper - range.lower);
    edge_ = static_cast<float>(-range.lower * inv_range_);
    // One texel's worth of change in the encoded value, per direction.
    const double ux = inv_range_ / std::fabs(projection.scale.x);
    const double uy = inv_range_ / std::fabs(projection.scale.y);
    h_unit_ = ux;
    v_unit_ = uy;
    d_unit_ = std::sqrt(ux * ux + uy * uy);
    // The field does not change until apply(): what the passes read of each
    // texel is found once.
    const std::size_t n = stencil_.size();
    for (auto& plane : planes_) plane.resize(n);
    medians_.resize(n);
    distances_.resize(n);
    sides_.resize(n);
    passes_ = Passes{field.width, field.height, edge_, 0, 0, 0, field.pixels, planes_[0].data(),
                     planes_[1].data(), planes_[2].data(), medians_.data(), distances_.data(), sides_.data(),
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    with_kernels(options_.wide, [&](auto kernels) { prepare<decltype(kernels)>(passes_); });
  }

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
    const float h_limit = static_cast<float>(kProtectionRadiusTolerance * h_unit_);
    const float v_limit = static_cast<float>(kProtectionRadiusTolerance * v_unit_);
    const float d_limit = static_cast<float>(kProtectionRadiusTolerance * d_unit_);
    const float* dist = distances_.data();
    auto pair = [&](int a, int b, float limit) {
      if (dist[a] + dist[b] < limit) {
        const float* pa = field_.pixels + 3 * static_cast<std::size_t>(a);
        const float* pb = field_.pixels + 3 * static_cast<std::size_t>(b);
        // Only a channel that crosses the outline value between, off the
        // median of a texel not yet protected, can protect anything;
        // protection is never taken back.
        int wanted = 7;
        if (options_.shortcuts) {
          const unsigned same = sides_[a] & sides_[b];
          const unsigned crossing = ~(same | same >> 3) & 7;
          if (!crossing) return;
          wanted = 0;
          for (int ch = 0; ch < 3; ++ch)
            if ((crossing >> ch & 1) && ((!(stencil_[a] & kProtected) && pa[ch] != medians_[a]) ||
                                         (!(stencil_[b] & kProtected) && pb[ch] != medians_[b])))
              wanted |= 1 << ch;
          if (!wanted) return;
        }
        const int mask = edge_between_texels(pa, pb, wanted);
        protect_extreme_channels(stencil_[a], pa, medians_[a], mask);
        protect_extreme_channels(stencil_[b], pb, medians_[b], mask);
      }
    };
    if (!options_.shortcuts) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x + 1 < w; ++x) pair(y * w + x, y * w + x + 1, h_limit);
      for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x < w; ++x) pair(y * w + x, (y + 1) * w + x, v_limit);
      for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x + 1 < w; ++x) {
          pair(y * w + x, (y + 1) * w + x + 1, d_limit);
          pair(y * w + x + 1, (y + 1) * w + x, d_limit);
        }
      return;
    }
    // A sum of two distances is no less than either: only pairs of texels
    // each nearer than the widest limit can pass, and those are few.
    const float near = std::max(std::max(h_limit, v_limit), d_limit);
    for (int y = 0; y < h; ++y) {
      const bool up = y + 1 < h;
      for (int x = 0, i = y * w; x < w; ++x, ++i) {
        if (!(dist[i] < near)) continue;
        if (x + 1 < w) pair(i, i + 1, h_limit);
        if (!up) continue;
        pair(i, i + w, v_limit);
        if (x + 1 < w) pair(i, i + w + 1, d_limit);
        if (x > 0) pair(i, i + w - 1, d_limit);
      }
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
    if (settled_.empty()) find_sides();
    if (options_.shortcuts && loud_.empty()) find_pairs(h_span, v_span, d_span);
    const double y_sign = shape_.inverse_y_axis ? -1 : 1;
    checker.texel_size = {1 / projection_.scale.x, y_sign / projection_.scale.y};
    const int n = w * h;
    // Per texel, the directions left to test once the texels skipped whole
    // are taken out: those already flattened, and those protected and settled.
    const std::uint8_t* dirs = nullptr;
    if (options_.shortcuts) {
      const std::uint8_t* __restrict found = check_distance ? may_cross_.data() : loud_.data();
      const std::uint8_t* __restrict st = stencil_.data();
      const std::uint8_t* __restrict settled = settled_.data();
      std::uint8_t* __restrict left = to_test_.data();
      const std::uint8_t skip_flags = check_distance ? kError : 0;
      for (int i = 0; i < n; ++i) {
        const bool skip = (st[i] & skip_flags) != 0 || ((st[i] & kProtected) != 0 && settled[i] != 0);
        left[i] = skip ? 0 : found[i];
      }
      dirs = left;
    }
    for (int index = 0; index < n; ++index) {
      if (dirs) {
        // Most texels have no pair to test: eight at a time past them.
        for (std::uint64_t word; index + 8 <= n && (std::memcpy(&word, dirs + index, 8), word == 0);) index += 8;
        if (index >= n) break;
        if (!dirs[index]) continue;
      }
      const int row = index / w, x = index - row * w;
      std::uint8_t& st = stencil_[static_cast<std::size_t>(index)];
      if (check_distance && (st & kError)) continue;
      const bool prot = (st & kProtected) != 0;
      if (prot && settled_[static_cast<std::size_t>(index)]) continue;
      const std::uint8_t loud = dirs ? dirs[index] : 0xff;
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
      // Two cheap tests that rule an artifact out exactly: the directions
      // find_pairs() leaves out, and for a protected texel, which only counts
      // inversions, texels where the median cannot change side (two
      // channels keep theirs).
      auto keeps_sides = [&](std::initializer_list<int> offsets) {
        if (!prot || !options_.shortcuts) return false;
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
  // Per texel, whether every texel of its 3x3 block shares two
  // sides: where two channels stay above (or below) the outline over the
  // block, so does the median of anything interpolated there, and no test of
  // a protected texel can find an inversion. The field does not change until
  // apply(), so both passes share these.
  void find_sides() {
    const int w = field_.width, h = field_.height;
    const std::size_t n = stencil_.size();
    std::vector<std::uint8_t> row_sides(n);
    settled_.resize(n);
    to_test_.resize(n);
    const std::uint8_t* __restrict sides = sides_.data();
    std::uint8_t* __restrict rows = row_sides.data();
    for (int y = 0; y < h; ++y) {
      const int first = y * w, last = first + w - 1;
      if (w == 1) {
        rows[first] = sides[first];
        continue;
      }
      rows[first] = sides[first] & sides[first + 1];
      for (int i = first + 1; i < last; ++i) rows[i] = sides[i - 1] & sides[i] & sides[i + 1];
      rows[last] = sides[last - 1] & sides[last];
    }
    std::uint8_t* __restrict settled = settled_.data();
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* below = y > 0 ? rows - w : nullptr;
      const std::uint8_t* above = y + 1 < h ? rows + w : nullptr;
      for (int i = y * w, e = i + w; i < e; ++i) {
        const std::uint8_t block = static_cast<std::uint8_t>(rows[i] & (below ? below[i] : 0x3f) &
                                                             (above ? above[i] : 0x3f));
        const std::uint8_t up = block & 7, down = block >> 3;
        // Two or more bits of three are set when clearing the lowest leaves one.
        settled[i] = options_.shortcuts && ((up & (up - 1)) | (down & (down - 1))) != 0;
      }
    }
  }

  // Without the distance check only a deviation beyond the span counts, and
  // no channel moves farther than its own slope allows: a pair (or a
  // diagonal's four texels) whose channels all change less cannot make an
  // artifact. With it or without, a pair whose channels cross nowhere between
  // cannot either, nor a texel nearer the outline than its partner. Each pair
  // is measured once for both its texels.
  void find_pairs(double h_span, double v_span, double d_span) {
    const std::size_t n = stencil_.size();
    may_cross_.resize(n);
    loud_.resize(n);
    for (auto& f : pass_bits_) f.resize(n);
    Passes p = passes_;
    p.h_limit = float_below(h_span * kQuietMargin);
    p.v_limit = float_below(v_span * kQuietMargin);
    p.d_limit = float_below(d_span * kQuietMargin);
    p.may_cross = may_cross_.data();
    p.loud = loud_.data();
    p.cross_a = pass_bits_[0].data();
    p.loud_a = pass_bits_[1].data();
    p.cross_b = pass_bits_[2].data();
    p.loud_b = pass_bits_[3].data();
    with_kernels(options_.wide, [&](auto kernels) { find_pair_bits<decltype(kernels)>(p); });
  }

  // The largest float not above x: a float exceeds it exactly when it exceeds x.
  static float float_below(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
  }

  // Channels whose value crosses the outline between a and b while being the median there.
  int edge_between_texels(const float* a, const float* b, int wanted) const {
    int mask = 0;
    for (int ch = 0; ch < 3; ++ch) {
      if (!(wanted >> ch & 1)) continue;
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
  CorrectorOptions options_;
  std::vector<float> distances_;  // per texel, its median's distance from the outline value
  std::vector<std::uint8_t> stencil_;
  std::vector<std::uint8_t> sides_;
  // Per texel, the neighbours it may make an artifact with, with the distance
  // check and without.
  std::vector<std::uint8_t> may_cross_, loud_;
  std::vector<float> planes_[3];  // the field's channels apart
  std::vector<std::uint8_t> pass_bits_[4];
  Passes passes_{};
  std::vector<std::uint8_t> settled_;  // two channels keep one side over the 3x3 block
  std::vector<std::uint8_t> to_test_;  // per texel, the directions a pass tests
  std::vector<float> medians_;
  double inv_range_ = 1, h_unit_ = 0, v_unit_ = 0, d_unit_ = 0;
  float edge_ = 0.5f;
};

}  // namespace

void correct_errors(float* pixels, std::uint32_t width, std::uint32_t height, const Shape& shape,
                    DistanceFinder& finder, const Projection& projection, DistanceRange range,
                    const ErrorCorrectionConfig& config, CorrectorOptions options) {
  if (config.mode == ErrorCorrectionMode::Disabled) return;
  const Field field{pixels, static_cast<int>(width), static_cast<int>(height)};
  Corrector corrector(field, shape, finder, projection, range, config, options);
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
