#version 450
// Side buffer 0 back into the main texture, each sample into its own sample
// (the shader runs per sample), as straight alpha, which the output pass reads.
#include "plugins/telvo_render/transparency/side_buffer.glsl"
layout(set = 0, binding = 0) uniform Shape { uvec4 shape; };
layout(set = 0, binding = 1) readonly buffer Source { uint source[]; };
layout(location = 0) out vec4 out_color;

void main() {
  const uvec2 pixel = uvec2(gl_FragCoord.xy);
  if (!in_band(shape, pixel)) discard;
  const vec4 c = unpackUnorm4x8(source[first_word(shape, pixel) + uint(gl_SampleID) * 2u]);
  out_color = c.a > 0.0 ? vec4(min(c.rgb / c.a, vec3(1.0)), c.a) : vec4(0.0);
}
