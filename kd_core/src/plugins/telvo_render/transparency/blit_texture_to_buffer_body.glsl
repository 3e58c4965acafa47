// Every sample of the main texture into side buffer 0, premultiplied, with
// group alpha and shape 0.
#include "plugins/telvo_render/transparency/side_buffer.glsl"
layout(set = 0, binding = 0) uniform Shape { uvec4 shape; };
layout(set = 0, binding = 1) buffer Destination { uint destination[]; };
layout(set = 1, binding = 0) uniform VIEW_TEXTURE source;

void main() {
  const uvec2 pixel = uvec2(gl_FragCoord.xy);
  if (!in_band(shape, pixel)) return;
  const uint base = first_word(shape, pixel);
  const int mask = gl_SampleMaskIn[0];
  // Tested at the end: a shaded fragment covers a sample at least (see side_buffer.glsl).
  const int last = findMSB(mask);
  int i = 0;
  do {
    if ((mask & (1 << i)) == 0) continue;
    const vec4 c = FETCH(source, ivec2(pixel), i);
    destination[base + uint(i) * 2u] = colour_word(vec4(c.rgb * c.a, c.a));
    destination[base + uint(i) * 2u + 1u] = 0u;
  } while (++i <= last);
}
