#version 450
// Two rectangles over the whole height of a 16-pixel-wide target: pixels
// 0 .. 4.5 and 8 .. 12, so pixel 4 is covered by the samples left of its middle.
const float lefts[2] = float[](0.0, 8.0);
const float rights[2] = float[](4.5, 12.0);
const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  const int rect = gl_VertexIndex / 6;
  const vec2 c = corners[gl_VertexIndex % 6];
  const float x = mix(lefts[rect], rights[rect], c.x) / 16.0 * 2.0 - 1.0;
  gl_Position = vec4(x, c.y * 2.0 - 1.0, 0.0, 1.0);
}
