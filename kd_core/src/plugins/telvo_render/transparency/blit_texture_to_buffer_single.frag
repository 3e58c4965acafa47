#version 450
#define SINGLE_SAMPLE
#include "blit_texture_to_buffer_body.glsl"
