#version 450
#define SINGLE_SAMPLE
#include "blend_msdf_body.glsl"
