#version 450
#define SINGLE_SAMPLE
// 1-sample views.
#include "kokoro_effect.glsl"

void main() { kokoro_main(); }
