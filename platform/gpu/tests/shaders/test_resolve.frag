#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Averages the samples of a multisampled texture, one fragment per pixel.
layout(set = 0, binding = 0) uniform texture2DMS source;
layout(set = 0, binding = 1) uniform Shape { uint samples; } shape;
layout(location = 0) out vec4 out_color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 sum = vec4(0.0);
  for (uint i = 0u; i < shape.samples; ++i) sum += texelFetch(source, p, int(i));
  out_color = sum / float(shape.samples);
}
