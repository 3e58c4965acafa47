#version 450
#include "srgb.glsl"
layout(set = 0, binding = 0) uniform Transform {
  vec2 scale;
  vec2 translate;
  uint linear_target;
} transform;
layout(set = 1, binding = 0) uniform texture2D atlas;
layout(set = 1, binding = 1) uniform sampler atlas_sampler;
layout(set = 1, binding = 2) uniform Sampling {
  uint coverage;  // the texture holds coverage alone (the font atlas): white with that alpha
} sampling;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
  vec4 t = texture(sampler2D(atlas, atlas_sampler), v_uv);
  if (sampling.coverage != 0u) t = vec4(1.0, 1.0, 1.0, t.r);
  vec4 c = v_color * t;
  // The UI's colours are sRGB; an sRGB target converts back on write.
  if (transform.linear_target != 0u) c.rgb = kd_srgb_to_linear(c.rgb);
  out_color = c;
}
