#version 450
#define SIDE_BUFFER_SOURCE
// The pixels the transparency passes composited, straight from their page
// buffer. For targets without sRGB encoding: the shader encodes.
#include "output_texture_resolve.glsl"
layout(location = 0) out vec4 out_color;

void main() { out_color = vec4(encoded_over_background(), 1.0); }
