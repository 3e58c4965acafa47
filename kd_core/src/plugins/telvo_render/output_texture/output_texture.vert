#version 450
// One triangle over the whole target; the vertex index carries the background
// colour in its upper 24 bits and the vertex number in its lowest 8.
layout(location = 0) flat out uint v_background;

void main() {
  const uint index = uint(gl_VertexIndex);
  v_background = (index & 0xFFFFFF00u) >> 8;
  const uint n = index & 0xFFu;
  const vec2 uv = vec2(float(n >> 1), float(n & 1u)) * 2.0;
  gl_Position = vec4(uv.x * 2.0 - 1.0, uv.y * -2.0 + 1.0, 0.0, 1.0);
}
