#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Writes sample 0 of a multisampled depth texture as red, and counts fragments
// in a storage buffer at a dynamic offset.
layout(set = 0, binding = 0) uniform texture2DMS depth;
layout(set = 0, binding = 1) buffer Counter { uint fragments; } counter;
layout(location = 0) out vec4 out_color;
void main() {
  float d = texelFetch(depth, ivec2(gl_FragCoord.xy), 0).r;
  atomicAdd(counter.fragments, 1u);
  out_color = vec4(d, 0.0, 0.0, 1.0);
}
