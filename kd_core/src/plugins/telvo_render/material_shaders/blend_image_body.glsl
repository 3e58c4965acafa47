// Transparent images: atlas texel (premultiplied) x colour multiplier x mask
// coverage. The object's shape is the mask coverage times the texel's own
// alpha (a soft mask may be baked into the atlas), so in a knockout group a
// masked-out texel leaves what the group holds there; the multiplier's alpha
// (the constant opacity) is not shape.
#include "plugins/telvo_render/transparency/blend_object.glsl"
layout(set = 3, binding = 0) uniform texture2D color_texture;
layout(set = 3, binding = 1) uniform sampler color_sampler;
layout(set = 3, binding = 2, std430) readonly buffer MaskBuffer { uint mask_buffer[]; };
#include "mask_sampling.glsl"
layout(location = 0) flat in uvec4 v_state_color_mask_stamp;
layout(location = 1) in vec2 uv;

void main() {
  // Every tap and derivative comes before any early return.
  const vec4 texel = texture(sampler2D(color_texture, color_sampler), uv);
  const float coverage = sample_mask_buffer(uv, dFdx(uv), dFdy(uv), v_state_color_mask_stamp.z);
  out_unused = vec4(0.0);
  const float shape = coverage * texel.a;
  if (shape <= 0.0) return;
  const vec4 colour = texel * unpackUnorm4x8(v_state_color_mask_stamp.y) * coverage;
  composite_object(colour, shape, v_state_color_mask_stamp.x, v_state_color_mask_stamp.w);
}
