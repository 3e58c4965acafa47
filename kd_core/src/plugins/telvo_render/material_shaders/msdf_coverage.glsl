// Glyph coverage from the atlas's three distance channels, shared by the
// opaque and transparent text shaders. The includer declares `msdf_texture`
// and `msdf_sampler`.
#include "glyph_field_range.h"

const float TEXTURE_TOTAL_PIXEL_FALLOFF = KD_GLYPH_FIELD_RANGE_TEXELS;

float median(float r, float g, float b) { return max(min(r, g), min(max(r, g), b)); }

// Signed distance in units of the whole range; 0 on the outline, positive inside.
float field_distance(vec4 t) { return median(t.r, t.g, t.b) - 0.5; }
float get_distance(vec2 p) { return field_distance(texture(sampler2D(msdf_texture, msdf_sampler), p)); }

// The range measured in screen pixels, averaged over the two axes, at least 1.
// A glyph with a thin part has a field k times finer than the others, with its
// range in k times as many texels; its alpha holds 1 / k.
float screen_total_pixel_falloff(vec2 step_uv, vec2 size, float alpha) {
  const vec2 texels_per_pixel = size * step_uv;
  const float range = TEXTURE_TOTAL_PIXEL_FALLOFF / max(alpha, 1.0 / 255.0);
  return max(0.5 * (range / texels_per_pixel.x + range / texels_per_pixel.y), 1.0);
}

// Rises from 0 to 1 across half a screen pixel centred on the outline; the
// taps around the fragment widen that to about a pixel, the footprint of the
// pixel's own area (a one-pixel ramp at every tap would blur edges over 1.7).
float get_opacity(float falloff, float distance) { return clamp(2.0 * falloff * distance + 0.5, 0.0, 1.0); }

// The coverage is the opacity itself: with the ramp centred on the outline a
// linear ramp gives each pixel its covered share, so text keeps its weight at
// every size (a power would thin small text more than large).
float filter_opacity(float opacity) { return clamp(opacity, 0.0, 1.0); }

// The glyph's opacity at `p`: the centre and four diagonal taps half a screen
// pixel out, all sampled before any caller discards. The taps' opacities are
// averaged, not their distances: a distance field peaks along a stem's middle,
// so averaged distances would thin stems about a pixel wide.
float msdf_opacity(vec2 p) {
  const vec2 step_uv = fwidth(p);
  const vec2 size = vec2(textureSize(sampler2D(msdf_texture, msdf_sampler), 0));
  const vec4 centre = texture(sampler2D(msdf_texture, msdf_sampler), p);
  const float falloff = screen_total_pixel_falloff(step_uv, size, centre.a);
  const vec2 offset = step_uv * 0.3535533;
  const float s1 = get_distance(p + vec2(offset.x, offset.y));
  const float s2 = get_distance(p + vec2(-offset.x, offset.y));
  const float s3 = get_distance(p + vec2(-offset.x, -offset.y));
  const float s4 = get_distance(p + vec2(offset.x, -offset.y));
  const float s0 = field_distance(centre);
  const float sum =
      get_opacity(falloff, s1) + get_opacity(falloff, s2) + get_opacity(falloff, s3) + get_opacity(falloff, s4);
  return (get_opacity(falloff, s0) + sum * 0.5) / 3.0;
}
