#version 450
#include "blend_vertex_color_body.glsl"
