#pragma once
// The little linear algebra cameras and views need, in 32-bit floats.
//
// Matrices are column-major (element (row r, column c) at m[c * 4 + r]) and act
// on column vectors, so `a * b` applies b first; that is also the byte order in
// which a shader's `mat4` uniform expects them:
//
//   Transform camera = Transform::from_xyz(100, -50, 1);
//   Mat4 clip_from_world = projection * camera.compute_matrix().inverse();
//   Vec3 clip = clip_from_world.transform_point({100, -50, 0});   // (0, 0, d)
#include <array>
#include <cmath>
#include <cstdint>

namespace kd::render {

/// Two unsigned integers: a size or a position in physical pixels.
struct UVec2 {
  uint32_t x = 0, y = 0;
  bool operator==(const UVec2&) const = default;
};

/// Two floats.
struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

/// Three floats.
struct Vec3 {
  float x = 0, y = 0, z = 0;
  bool operator==(const Vec3&) const = default;
  Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
};

/// A rotation as a unit quaternion (x, y, z vector part, w scalar part).
struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
  bool operator==(const Quat&) const = default;
  /// The rotation by `angle` radians about +z (counter-clockwise seen from +z).
  static Quat from_rotation_z(float angle) { return {0, 0, std::sin(angle / 2), std::cos(angle / 2)}; }
  /// This rotation after `o` (o is applied first).
  Quat operator*(const Quat& o) const {
    return {w * o.x + x * o.w + y * o.z - z * o.y, w * o.y - x * o.z + y * o.w + z * o.x,
            w * o.z + x * o.y - y * o.x + z * o.w, w * o.w - x * o.x - y * o.y - z * o.z};
  }
  /// `v` rotated.
  Vec3 rotate(const Vec3& v) const;
};

/// A 4x4 matrix, column-major.
struct Mat4 {
  std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  bool operator==(const Mat4&) const = default;

  static Mat4 identity() { return {}; }
  /// Element at row r, column c.
  float at(int r, int c) const { return m[c * 4 + r]; }
  float& at(int r, int c) { return m[c * 4 + r]; }
  Mat4 operator*(const Mat4& o) const;
  /// The point (w = 1) transformed, divided by the resulting w.
  Vec3 transform_point(const Vec3& p) const;
  /// The general inverse; a singular matrix gives all zeros.
  Mat4 inverse() const;
  /// Scale, then rotation, then translation.
  static Mat4 from_scale_rotation_translation(const Vec3& scale, const Quat& rotation, const Vec3& translation);
  /// A right-handed orthographic projection looking along -z, with depth 1 at
  /// the near plane and 0 at the far plane (reversed depth: 0 is the far end).
  static Mat4 orthographic_rh(float left, float right, float bottom, float top, float near, float far);
};

/// An axis-aligned rectangle.
struct Rect {
  Vec2 min, max;
  bool operator==(const Rect&) const = default;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

/// Where an entity is: translation, rotation and scale (world from local).
struct Transform {
  Vec3 translation;
  Quat rotation;
  Vec3 scale{1, 1, 1};
  bool operator==(const Transform&) const = default;
  static Transform from_xyz(float x, float y, float z) { return Transform{{x, y, z}, {}, {1, 1, 1}}; }
  /// The matrix taking local coordinates to world coordinates.
  Mat4 compute_matrix() const { return Mat4::from_scale_rotation_translation(scale, rotation, translation); }
};

}  // namespace kd::render
