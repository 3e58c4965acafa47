// The sixteen PDF blend modes on premultiplied colours, in a plain and a
// knockout form. The mode's mixing function B works on unpremultiplied colours
// (b / a_b, s / a_s); the result keeps the a_b * a_s * B term:
//
//   plain     (1 - a_s) b + (1 - a_b) s + a_b a_s B
//   knockout  (1 - f) p + (f - a_s) b + (1 - a_b) s + a_b a_s B
//
// b backdrop (the initial backdrop in a knockout group), s source, p the group's
// colour so far, f the source's shape, g the group alpha after the source.
// Mode codes: 0 Normal .. 11 Exclusion separable, 12 Hue .. 15 Luminosity not.

float compute_union(float b, float s) { return b + s - b * s; }
float compute_knockout_group_alpha(float s_alpha, float s_shape, float group_alpha) {
  return (1.0 - s_shape) * group_alpha + s_alpha;
}

vec3 unpremultiplied(vec4 c) { return c.a > 0.0 ? clamp(c.rgb / c.a, 0.0, 1.0) : vec3(0.0); }

float blend_screen(float b, float s) { return b + s - b * s; }
float blend_hard_light(float b, float s) { return s <= 0.5 ? b * 2.0 * s : blend_screen(b, 2.0 * s - 1.0); }
float blend_color_dodge(float b, float s) {
  if (b <= 0.0) return 0.0;
  if (s >= 1.0) return 1.0;
  return min(1.0, b / (1.0 - s));
}
float blend_color_burn(float b, float s) {
  if (b >= 1.0) return 1.0;
  if (s <= 0.0) return 0.0;
  return 1.0 - min(1.0, (1.0 - b) / s);
}
float blend_soft_light_d(float x) { return x > 0.25 ? sqrt(x) : ((16.0 * x - 12.0) * x + 4.0) * x; }
float blend_soft_light(float b, float s) {
  return s <= 0.5 ? b - (1.0 - 2.0 * s) * b * (1.0 - b) : b + (2.0 * s - 1.0) * (blend_soft_light_d(b) - b);
}

float compute_luminosity(vec3 c) { return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b; }
vec3 clip_color(vec3 c) {
  const float l = compute_luminosity(c);
  const float n = min(c.r, min(c.g, c.b));
  const float x = max(c.r, max(c.g, c.b));
  // The divisions are guarded: l - n and x - l vanish only for a grey colour.
  if (n < 0.0) c = l - n > 0.0 ? l + (c - l) * l / (l - n) : vec3(l);
  if (x > 1.0) c = x - l > 0.0 ? l + (c - l) * (1.0 - l) / (x - l) : vec3(l);
  return c;
}
vec3 set_luminosity(vec3 c, float l) { return clip_color(c + (l - compute_luminosity(c))); }
float compute_saturation(vec3 c) { return max(c.r, max(c.g, c.b)) - min(c.r, min(c.g, c.b)); }
vec3 set_saturation(vec3 c, float sat) {
  const float lo = min(c.r, min(c.g, c.b));
  const float hi = max(c.r, max(c.g, c.b));
  if (hi <= lo) return vec3(0.0);
  return (c - lo) * sat / (hi - lo);
}

// A software rasteriser runs every case of a branch its pixels disagree on,
// so the cases share their costly steps: Overlay is Hard Light with b and s
// swapped, and the four non-separable modes take one saturation and one
// luminosity step.
vec3 blend_hard_light(vec3 b, vec3 s) {
  return vec3(blend_hard_light(b.r, s.r), blend_hard_light(b.g, s.g), blend_hard_light(b.b, s.b));
}
vec3 blend_non_separable(uint mode, vec3 b, vec3 s) {
  // Hue: (s, sat b, lum b); Saturation: (b, sat s, lum b); Color: (s, -, lum b); Luminosity: (b, -, lum s).
  const vec3 base = mode == 12u || mode == 14u ? s : b;
  const vec3 saturated = mode <= 13u ? set_saturation(base, compute_saturation(mode == 12u ? b : s)) : base;
  return set_luminosity(saturated, compute_luminosity(mode == 15u ? s : b));
}

/// B(b, s) of mode `mode` on unpremultiplied colours (with BLEND_NORMAL_ONLY
/// defined, the shader is only given mode 0).
vec3 blend_function(uint mode, vec3 b, vec3 s) {
#ifdef BLEND_NORMAL_ONLY
  return s;
#else
  if (mode >= 12u) return blend_non_separable(mode, b, s);
  const bool overlay = mode == 3u;
  if (overlay || mode == 8u) return blend_hard_light(overlay ? s : b, overlay ? b : s);
  switch (mode) {
    case 0u: return s;
    case 1u: return b * s;
    case 2u: return b + s - b * s;
    case 4u: return min(b, s);
    case 5u: return max(b, s);
    case 6u: return vec3(blend_color_dodge(b.r, s.r), blend_color_dodge(b.g, s.g), blend_color_dodge(b.b, s.b));
    case 7u: return vec3(blend_color_burn(b.r, s.r), blend_color_burn(b.g, s.g), blend_color_burn(b.b, s.b));
    case 9u: return vec3(blend_soft_light(b.r, s.r), blend_soft_light(b.g, s.g), blend_soft_light(b.b, s.b));
    case 10u: return abs(b - s);
    case 11u: return b + s - 2.0 * b * s;
  }
  return vec3(0.0);
#endif
}

/// Source s over backdrop b by mode `mode`; codes above 15 give transparent black.
vec4 compute_blend(uint mode, vec4 b, vec4 s) {
  if (mode > 15u) return vec4(0.0);
  const vec3 mixed = blend_function(mode, unpremultiplied(b), unpremultiplied(s));
  return vec4((1.0 - s.a) * b.rgb + (1.0 - b.a) * s.rgb + b.a * s.a * mixed, compute_union(b.a, s.a));
}

/// The knockout form: the source of shape f replaces that share of p.
vec4 compute_knockout_blend(uint mode, vec4 b, vec4 p, vec4 s, float f, float g) {
  if (mode > 15u) return vec4(0.0);
  const vec3 mixed = blend_function(mode, unpremultiplied(b), unpremultiplied(s));
  return vec4((1.0 - f) * p.rgb + (f - s.a) * b.rgb + (1.0 - b.a) * s.rgb + b.a * s.a * mixed, compute_union(b.a, g));
}

/// Source s of shape f composited into a group's colour so far p whose group
/// alpha is `group_alpha`: by the plain form, or in a knockout group by the
/// knockout form against the initial backdrop i. `group_alpha` becomes the
/// group alpha after the source.
vec4 composite_source(uint mode, bool knockout, vec4 i, vec4 p, vec4 s, float f, inout float group_alpha) {
  if (!knockout) {
    group_alpha = compute_union(group_alpha, s.a);
    return compute_blend(mode, p, s);
  }
  group_alpha = compute_knockout_group_alpha(s.a, f, group_alpha);
  return compute_knockout_blend(mode, i, p, s, f, group_alpha);
}
