#version 450
#include "group_blendback_body.glsl"
