#version 450
#extension GL_EXT_samplerless_texture_functions : require
// A 4-sample view's main texture, averaged into the output.
layout(set = 0, binding = 0) uniform texture2DMS main_texture;
layout(location = 0) out vec4 out_color;
void main() {
  vec4 sum = vec4(0.0);
  for (int i = 0; i < 4; ++i) sum += texelFetch(main_texture, ivec2(gl_FragCoord.xy), i);
  out_color = sum / 4.0;
}
