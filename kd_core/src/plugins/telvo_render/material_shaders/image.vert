#version 450
// The vertex stage of images and glyphs: the opaque decode (z = 24-bit depth
// code x 2^-23, blend byte ignored) plus the texture coordinates. The colour
// word and mask index leave flat and apart from the interpolated coordinates,
// since an integer word may form a NaN pattern.
layout(location = 0) in uvec4 packed_position_color;
layout(location = 1) in uvec3 packed_uv_mask_index;
layout(set = 0, binding = 0) uniform View { mat4 view_proj; };
layout(location = 0) flat out uvec2 packed_color_mask_index;
layout(location = 1) out vec2 uv;

void main() {
  const uvec4 w = packed_position_color;
  const float z = float(w.z & 0x00FFFFFFu) * uintBitsToFloat(0x34000000u);
  gl_Position = view_proj * vec4(uintBitsToFloat(w.x), uintBitsToFloat(w.y), z, 1.0);
  packed_color_mask_index = uvec2(w.w, packed_uv_mask_index.z);
  uv = uintBitsToFloat(packed_uv_mask_index.xy);
}
