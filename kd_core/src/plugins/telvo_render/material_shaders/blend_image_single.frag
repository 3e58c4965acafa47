#version 450
#define SINGLE_SAMPLE
#include "blend_image_body.glsl"
