#version 450
// The square (-5, -5)..(5, 5) of world space, placed by the view's matrix.
layout(set = 0, binding = 0) uniform View { mat4 clip_from_world; } view;
void main() {
  const vec2 corners[6] = vec2[](vec2(-5, -5), vec2(5, -5), vec2(5, 5), vec2(-5, -5), vec2(5, 5), vec2(-5, 5));
  gl_Position = view.clip_from_world * vec4(corners[gl_VertexIndex], 0.5, 1.0);
}
