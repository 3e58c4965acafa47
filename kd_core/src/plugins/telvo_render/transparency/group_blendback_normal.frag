#version 450
// A group of the Normal mode, the most common: the other modes are left out,
// which a software rasteriser would otherwise run for every sample.
#define BLEND_NORMAL_ONLY
#include "group_blendback_body.glsl"
