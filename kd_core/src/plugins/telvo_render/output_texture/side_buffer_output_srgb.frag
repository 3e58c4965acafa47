#version 450
#define SIDE_BUFFER_SOURCE
// The pixels the transparency passes composited, straight from their page
// buffer. For sRGB targets: the target encodes on store.
#include "output_texture_resolve.glsl"
layout(location = 0) out vec4 out_color;

void main() { out_color = vec4(resolved_over_background(), 1.0); }
