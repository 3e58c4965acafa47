#version 450
#include "blend_msdf_body.glsl"
