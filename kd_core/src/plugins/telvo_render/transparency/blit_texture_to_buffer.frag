#version 450
#include "blit_texture_to_buffer_body.glsl"
