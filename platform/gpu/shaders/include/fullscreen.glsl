// One triangle that covers the whole clip square: vertex 0 at (-1, 1),
// vertex 1 at (-1, -3), vertex 2 at (3, 1). Draw 3 vertices, no buffer.
vec4 kd_fullscreen_position(uint vertex_index) {
  float u = float(vertex_index >> 1) * 2.0;
  float t = float(vertex_index & 1u) * 2.0;
  return vec4(u * 2.0 - 1.0, t * -2.0 + 1.0, 0.0, 1.0);
}
