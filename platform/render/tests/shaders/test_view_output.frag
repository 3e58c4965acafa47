#version 450
#extension GL_EXT_samplerless_texture_functions : require
// A 1-sample view's main texture, copied to the output.
layout(set = 0, binding = 0) uniform texture2D main_texture;
layout(location = 0) out vec4 out_color;
void main() { out_color = texelFetch(main_texture, ivec2(gl_FragCoord.xy), 0); }
