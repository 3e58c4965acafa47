#pragma once
// An independent measure of the region that shapes fill: winding numbers by
// ray casting and the exact area by integrating filled lengths between event heights.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kd_tess/scalar.hpp"

namespace region_reference {

struct Poly {
  std::vector<kd_tess::Point> pts;
};
struct RefShape {
  std::vector<Poly> polys;
  bool even_odd = false;
  bool clip = false;
};

inline bool rule(const RefShape& s, int w) { return s.even_odd ? (w & 1) != 0 : w != 0; }

// Winding of a shape at (x, y) by a ray towards +x (upward crossings count +1).
inline int winding(const RefShape& s, double x, double y) {
  int w = 0;
  for (const Poly& p : s.polys) {
    std::size_t n = p.pts.size();
    for (std::size_t i = 0; i < n; ++i) {
      double ax = p.pts[i].x, ay = p.pts[i].y;
      double bx = p.pts[(i + 1) % n].x, by = p.pts[(i + 1) % n].y;
      if ((ay <= y) != (by <= y)) {
        double xc = ax + (y - ay) * (bx - ax) / (by - ay);
        if (xc > x) w += by > ay ? 1 : -1;
      }
    }
  }
  return w;
}

inline bool filled_at(const std::vector<RefShape>& shapes, double x, double y) {
  bool content = false;
  for (const RefShape& s : shapes) {
    bool in = rule(s, winding(s, x, y));
    if (s.clip && !in) return false;
    if (!s.clip && in) content = true;
  }
  return content;
}

struct Seg {
  double ax, ay, bx, by;
  const RefShape* shape;
  int dir;
};

inline std::vector<Seg> segments(const std::vector<RefShape>& shapes) {
  std::vector<Seg> segs;
  for (const RefShape& s : shapes)
    for (const Poly& p : s.polys) {
      std::size_t n = p.pts.size();
      if (n < 3) continue;
      for (std::size_t i = 0; i < n; ++i) {
        kd_tess::Point a = p.pts[i], b = p.pts[(i + 1) % n];
        if (a.y == b.y) continue;
        segs.push_back({a.x, a.y, b.x, b.y, &s, b.y > a.y ? 1 : -1});
      }
    }
  return segs;
}

// Filled length along the line y (no vertex or crossing may lie on it).
inline double filled_length(const std::vector<RefShape>& shapes, const std::vector<Seg>& segs,
                            double y) {
  struct Hit {
    double x;
    const Seg* seg;
  };
  std::vector<Hit> hits;
  for (const Seg& s : segs)
    if ((s.ay <= y) != (s.by <= y)) hits.push_back({s.ax + (y - s.ay) * (s.bx - s.ax) / (s.by - s.ay), &s});
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.x < b.x; });
  std::vector<int> w(shapes.size(), 0);
  double len = 0;
  for (std::size_t i = 0; i + 1 < hits.size(); ++i) {
    // Winding right of hit i: a ray to the left counts crossings with the opposite sign.
    w[hits[i].seg->shape - shapes.data()] += hits[i].seg->dir;
    bool content = false, clip_ok = true;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      bool in = rule(shapes[k], w[k]);
      if (shapes[k].clip && !in) clip_ok = false;
      if (!shapes[k].clip && in) content = true;
    }
    if (content && clip_ok) len += hits[i + 1].x - hits[i].x;
  }
  return len;
}

// The exact area (up to rounding) of the filled region.
inline double filled_area(const std::vector<RefShape>& shapes) {
  std::vector<Seg> segs = segments(shapes);
  std::vector<double> ys;
  for (const Seg& s : segs) {
    ys.push_back(s.ay);
    ys.push_back(s.by);
  }
  for (std::size_t i = 0; i < segs.size(); ++i)
    for (std::size_t j = i + 1; j < segs.size(); ++j) {
      const Seg &p = segs[i], &q = segs[j];
      double d = (p.bx - p.ax) * (q.by - q.ay) - (p.by - p.ay) * (q.bx - q.ax);
      if (d == 0) continue;
      double t = ((q.ax - p.ax) * (q.by - q.ay) - (q.ay - p.ay) * (q.bx - q.ax)) / d;
      double u = ((q.ax - p.ax) * (p.by - p.ay) - (q.ay - p.ay) * (p.bx - p.ax)) / d;
      if (t > 0 && t < 1 && u > 0 && u < 1) ys.push_back(p.ay + t * (p.by - p.ay));
    }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  double area = 0;
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
    double h = ys[i + 1] - ys[i];
    if (h <= 0) continue;
    // Filled length is linear between event heights: the midpoint rule is exact.
    area += h * filled_length(shapes, segs, (ys[i] + ys[i + 1]) / 2);
  }
  return area;
}

}  // namespace region_reference
