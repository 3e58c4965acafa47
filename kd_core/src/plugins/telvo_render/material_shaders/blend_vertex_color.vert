#version 450
// Transparent flat-coloured geometry. The instance index carries the draw's
// words: bit 0 knockout group, bit 1 no initial backdrop, bits 16-31 the draw's
// stamp. The blend state leaves as bits 0-3 mode, 4 knockout, 6 no backdrop.
layout(location = 0) in uvec4 packed_position_color;
layout(set = 0, binding = 0) uniform View { mat4 view_proj; };
layout(location = 0) flat out uvec3 v_state_color_stamp;

void main() {
  const uvec4 w = packed_position_color;
  const uint instance = uint(gl_InstanceIndex);
  const uint state = (w.z >> 24) | (instance & 1u) << 4 | (instance & 2u) << 5;
  const float z = float(w.z & 0x00FFFFFFu) * uintBitsToFloat(0x34000000u);
  gl_Position = view_proj * vec4(uintBitsToFloat(w.x), uintBitsToFloat(w.y), z, 1.0);
  v_state_color_stamp = uvec3(state, w.w, instance >> 16);
}
