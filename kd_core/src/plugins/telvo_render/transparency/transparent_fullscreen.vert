#version 450
// The four full-screen passes of the transparency sequence: one triangle over
// the target, the instance index (a group word) handed on flat.
#include "fullscreen.glsl"
layout(location = 0) flat out uint v_word;

void main() {
  gl_Position = kd_fullscreen_position(uint(gl_VertexIndex));
  v_word = uint(gl_InstanceIndex);
}
