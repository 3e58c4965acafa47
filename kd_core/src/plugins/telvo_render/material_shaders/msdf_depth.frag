#version 450
// The text's depth draw: depth only where the glyph covers the pixel fully, so
// items drawn later still show through the antialiased fringe. No colour.
layout(set = 1, binding = 0) uniform texture2D msdf_texture;
layout(set = 1, binding = 1) uniform sampler msdf_sampler;
#include "msdf_coverage.glsl"

layout(location = 0) flat in uvec2 packed_color_mask_index;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec4 out_color;

void main() {
  const float opacity = msdf_opacity(uv);
  if (opacity < 1.0) discard;
  out_color = vec4(0.0);
}
