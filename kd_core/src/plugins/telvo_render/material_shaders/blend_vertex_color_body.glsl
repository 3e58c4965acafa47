// The colour word is premultiplied RGBA; every covered sample has shape 1.
#include "plugins/telvo_render/transparency/blend_object.glsl"
layout(location = 0) flat in uvec3 v_state_color_stamp;

void main() {
  composite_object(unpackUnorm4x8(v_state_color_stamp.y), 1.0, v_state_color_stamp.x, v_state_color_stamp.z);
  out_unused = vec4(0.0);
}
