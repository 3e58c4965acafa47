#version 450
#define SINGLE_SAMPLE
// 1-sample views. For targets without sRGB encoding: the shader encodes.
#include "output_texture_resolve.glsl"
layout(location = 0) out vec4 out_color;

void main() {
  const vec3 l = resolved_over_background();
  out_color = vec4(to_srgb(l.r), to_srgb(l.g), to_srgb(l.b), 1.0);
}
