/*
 * Quaternion and 4x4 matrix arithmetic for the renderer. Matrices act on column vectors, so in a *
 * b the right-hand factor is applied first, and translation sits in column 3.
 */
#include "kd/render/math.hpp"

namespace kd::render {

// The formula is a pure rotation for a unit quaternion; nothing here normalises it. A quarter turn
// about z, (0, 0, 0.7071, 0.7071), takes (1, 0, 0) through t = (0, 1.4142, 0) to (0, 1, 0).
Vec3 Quat::rotate(const Vec3& v) const {
  // v + 2w (q × v) + 2 q × (q × v), with q the vector part.
  const Vec3 q{x, y, z};
  auto cross = [](const Vec3& a, const Vec3& b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  };
  const Vec3 t = cross(q, v) * 2.0f;
  return v + t * w + cross(q, t);
}

Mat4 Mat4::operator*(const Mat4& o) const {
  Mat4 r;
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += at(row, k) * o.at(k, c);
      r.at(row, c) = s;
    }
  return r;
}

Vec3 Mat4::transform_point(const Vec3& p) const {
  const float v[4] = {p.x, p.y, p.z, 1};
  float out[4] = {0, 0, 0, 0};
  for (int row = 0; row < 4; ++row)
    for (int k = 0; k < 4; ++k) out[row] += at(row, k) * v[k];
  // A zero w would divide by zero, so the coordinates are then returned undivided.
  const float w = out[3] != 0 ? out[3] : 1;
  return {out[0] / w, out[1] / w, out[2] / w};
}

Mat4 Mat4::inverse() const {
  // Gauss-Jordan elimination with partial pivoting on [A | I].
  float a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      a[r][c] = at(r, c);
      a[r][c + 4] = r == c ? 1.0f : 0.0f;
    }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // The pivot is the largest entry left in the column, so zero here means the matrix is
    // singular, and the caller gets an all-zero matrix. The test is exact: a nearly singular
    // matrix still goes through.
    if (a[pivot][col] == 0.0f) {
      Mat4 zero;
      zero.m.fill(0.0f);
      return zero;
    }
    if (pivot != col)
      for (int c = 0; c < 8; ++c) std::swap(a[pivot][c], a[col][c]);
    const float inv = 1.0f / a[col][col];
    for (int c = 0; c < 8; ++c) a[col][c] *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == col || a[r][col] == 0.0f) continue;
      const float f = a[r][col];
      for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
    }
  }
  Mat4 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.at(r, c) = a[r][c + 4];
  return out;
}

Mat4 Mat4::from_scale_rotation_translation(const Vec3& s, const Quat& q, const Vec3& t) {
  const Vec3 cx = q.rotate({1, 0, 0}) * s.x;
  const Vec3 cy = q.rotate({0, 1, 0}) * s.y;
  const Vec3 cz = q.rotate({0, 0, 1}) * s.z;
  Mat4 r;
  // The list runs column by column: three rotated and scaled axes, then the translation.
  r.m = {cx.x, cx.y, cx.z, 0, cy.x, cy.y, cy.z, 0, cz.x, cz.y, cz.z, 0, t.x, t.y, t.z, 1};
  return r;
}

Mat4 Mat4::orthographic_rh(float left, float right, float bottom, float top, float near, float far) {
  // Entries not written below, the bottom row among them, keep their default values. With left 0
  // and right 800, x = 800 gives 2 - 1 = 1.
  Mat4 r;
  r.at(0, 0) = 2.0f / (right - left);
  r.at(1, 1) = 2.0f / (top - bottom);
  // View z = -near maps to depth 1, z = -far to depth 0.
  r.at(2, 2) = 1.0f / (far - near);
  r.at(0, 3) = -(right + left) / (right - left);
  r.at(1, 3) = -(top + bottom) / (top - bottom);
  r.at(2, 3) = far / (far - near);
  return r;
}

}  // namespace kd::render
