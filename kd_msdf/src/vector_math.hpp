#pragma once
// Small vector arithmetic shared by the generator's sources.
#include <cmath>

#include "kd_msdf/msdf.hpp"

namespace kd_msdf {

inline Vector2 operator+(Vector2 a, Vector2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vector2 operator-(Vector2 a, Vector2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vector2 operator-(Vector2 a) { return {-a.x, -a.y}; }
inline Vector2 operator*(double s, Vector2 a) { return {s * a.x, s * a.y}; }
inline Vector2 operator*(Vector2 a, double s) { return {s * a.x, s * a.y}; }
inline bool operator==(Vector2 a, Vector2 b) { return a.x == b.x && a.y == b.y; }
inline double dot(Vector2 a, Vector2 b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vector2 a, Vector2 b) { return a.x * b.y - a.y * b.x; }
inline double length(Vector2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }
inline Vector2 mix(Vector2 a, Vector2 b, double t) { return (1 - t) * a + t * b; }
/// Unit vector; a zero vector gives (0, 1) so that callers never divide by zero.
inline Vector2 normalize(Vector2 a) {
  double len = length(a);
  if (len == 0) return {0, 1};
  return {a.x / len, a.y / len};
}
inline int non_zero_sign(double v) { return v > 0 ? 1 : -1; }

/// Real roots of a x^2 + b x + c; -1 when every x is a root.
inline int solve_quadratic(double x[2], double a, double b, double c) {
  if (a == 0 || std::fabs(b) > 1e12 * std::fabs(a)) {
    if (b == 0) return c == 0 ? -1 : 0;
    x[0] = -c / b;
    return 1;
  }
  double discriminant = b * b - 4 * a * c;
  if (discriminant > 0) {
    discriminant = std::sqrt(discriminant);
    x[0] = (-b + discriminant) / (2 * a);
    x[1] = (-b - discriminant) / (2 * a);
    return 2;
  }
  if (discriminant == 0) {
    x[0] = -b / (2 * a);
    return 1;
  }
  return 0;
}

/// Real roots of a x^3 + b x^2 + c x + d.
int solve_cubic(double x[3], double a, double b, double c, double d);

}  // namespace kd_msdf
