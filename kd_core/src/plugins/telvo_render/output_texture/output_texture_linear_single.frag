#version 450
#define SINGLE_SAMPLE
// 1-sample views. For targets without sRGB encoding: the shader encodes.
#include "output_texture_resolve.glsl"
layout(location = 0) out vec4 out_color;

void main() { out_color = vec4(encoded_over_background(), 1.0); }
