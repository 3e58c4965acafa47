#version 450
// Transparent images and glyphs: the blend state and stamp of the flat-coloured
// kind (see blend_vertex_color.vert) plus the texture coordinates; the colour
// word and mask index leave flat, apart from the interpolated coordinates.
layout(location = 0) in uvec4 packed_position_color;
layout(location = 1) in uvec3 packed_uv_mask_index;
layout(set = 0, binding = 0) uniform View { mat4 view_proj; };
layout(location = 0) flat out uvec4 v_state_color_mask_stamp;
layout(location = 1) out vec2 uv;

void main() {
  const uvec4 w = packed_position_color;
  const uint instance = uint(gl_InstanceIndex);
  const uint state = (w.z >> 24) | (instance & 1u) << 4 | (instance & 2u) << 5;
  const float z = float(w.z & 0x00FFFFFFu) * uintBitsToFloat(0x34000000u);
  gl_Position = view_proj * vec4(uintBitsToFloat(w.x), uintBitsToFloat(w.y), z, 1.0);
  v_state_color_mask_stamp = uvec4(state, w.w, packed_uv_mask_index.z, instance >> 16);
  uv = uintBitsToFloat(packed_uv_mask_index.xy);
}
