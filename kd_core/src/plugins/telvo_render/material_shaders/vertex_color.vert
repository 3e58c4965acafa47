#version 450
// Opaque vertex decode: the words arrive unconverted, so the depth code and the
// colour bits stay exact. z = 24-bit depth code x 2^-23; the top byte (blend
// mode) is for the transparent shaders.
layout(location = 0) in uvec4 packed_position_color;
layout(set = 0, binding = 0) uniform View { mat4 view_proj; };
layout(location = 0) flat out uint packed_color;

void main() {
  const uvec4 w = packed_position_color;
  const float z = float(w.z & 0x00FFFFFFu) * uintBitsToFloat(0x34000000u);
  gl_Position = view_proj * vec4(uintBitsToFloat(w.x), uintBitsToFloat(w.y), z, 1.0);
  packed_color = w.w;
}
