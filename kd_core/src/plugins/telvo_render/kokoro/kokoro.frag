#version 450
// Multisampled views.
#include "kokoro_effect.glsl"

void main() { kokoro_main(); }
