#version 450
#include "srgb.glsl"
layout(set = 0, binding = 0) uniform Transform {
  vec2 scale;
  vec2 translate;
  uint linear_target;
} transform;
layout(set = 1, binding = 0) uniform texture2D atlas;
layout(set = 1, binding = 1) uniform sampler atlas_sampler;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
  vec4 c = v_color * texture(sampler2D(atlas, atlas_sampler), v_uv);
  // The UI's colours are sRGB; an sRGB target converts back on write.
  if (transform.linear_target != 0u) c.rgb = kd_srgb_to_linear(c.rgb);
  out_color = c;
}
