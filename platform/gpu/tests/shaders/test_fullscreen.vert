#version 450
#include "fullscreen.glsl"
void main() { gl_Position = kd_fullscreen_position(gl_VertexIndex); }
