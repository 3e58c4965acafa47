#version 450
#define SINGLE_SAMPLE
#include "blend_vertex_color_body.glsl"
