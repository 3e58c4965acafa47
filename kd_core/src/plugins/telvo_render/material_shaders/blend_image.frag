#version 450
#include "blend_image_body.glsl"
