#version 450
// Opaque images: atlas texel x vertex colour x mask coverage. Coverage and
// alpha only decide whether the fragment is drawn; a drawn one is opaque in
// the texel's straight colour.
layout(location = 0) flat in uvec2 packed_color_mask_index;
layout(location = 1) in vec2 uv;
layout(set = 1, binding = 0) uniform texture2D color_texture;
layout(set = 1, binding = 1) uniform sampler color_sampler;
layout(set = 1, binding = 2, std430) readonly buffer MaskBuffer { uint mask_buffer[]; };
layout(location = 0) out vec4 out_color;

#include "mask_sampling.glsl"

// Exact bytes: the target's own float-to-unorm rounding may break ties either way.
vec3 unorm8(vec3 c) { return floor(vec3(0.5) + 255.0 * clamp(c, 0.0, 1.0)) / 255.0; }

void main() {
  // Every tap and derivative comes before the discard.
  const vec4 texel = texture(sampler2D(color_texture, color_sampler), uv);
  const vec4 multiplier = unpackUnorm4x8(packed_color_mask_index.x);
  const float coverage = sample_mask_buffer(uv, dFdx(uv), dFdy(uv), packed_color_mask_index.y);
  const vec4 c = texel * multiplier * coverage;
  if (c.a <= 0.03) discard;
  out_color = vec4(unorm8(c.rgb / c.a), 1.0);
}
