#version 450
// Objects of the Normal blend mode only (see blend.glsl).
#define SINGLE_SAMPLE
#define BLEND_NORMAL_ONLY
#include "blend_image_body.glsl"
