#version 450
// Opaque black on the left rectangle, half-transparent orange on the right one.
layout(location = 0) out vec4 out_color;
void main() { out_color = gl_FragCoord.x < 8.0 ? vec4(0.0, 0.0, 0.0, 1.0) : vec4(0.8, 0.4, 0.0, 0.5); }
