// Transparent text: the colour word scaled by the glyph's coverage, which is
// also the object's shape, so a glyph's fringe in a knockout group only knocks
// out its share of what lies below.
#include "plugins/telvo_render/transparency/blend_object.glsl"
layout(set = 3, binding = 0) uniform texture2D msdf_texture;
layout(set = 3, binding = 1) uniform sampler msdf_sampler;
#include "msdf_coverage.glsl"
layout(location = 0) flat in uvec4 v_state_color_mask_stamp;
layout(location = 1) in vec2 uv;

void main() {
  const float opacity = msdf_opacity(uv);
  if (opacity <= 0.0) discard;
  const float coverage = filter_opacity(opacity);
  out_unused = vec4(0.0);
  composite_object(unpackUnorm4x8(v_state_color_mask_stamp.y) * coverage, coverage, v_state_color_mask_stamp.x,
                   v_state_color_mask_stamp.w);
}
