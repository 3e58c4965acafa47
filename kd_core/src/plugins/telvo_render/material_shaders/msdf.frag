#version 450
// Opaque text: the colour word premultiplied by the glyph's coverage, blended
// over the page. The depth is written by the text's second draw (msdf_depth),
// only where the glyph covers the pixel fully.
layout(set = 1, binding = 0) uniform texture2D msdf_texture;
layout(set = 1, binding = 1) uniform sampler msdf_sampler;
#include "msdf_coverage.glsl"

layout(location = 0) flat in uvec2 packed_color_mask_index;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec4 out_color;

void main() {
  const float opacity = msdf_opacity(uv);
  if (opacity <= 0.0) discard;
  out_color = unpackUnorm4x8(packed_color_mask_index.x) * filter_opacity(opacity);
}
