#version 450
// Opens a group: an isolated group (word bit 29) or one without an initial
// backdrop (bit 30) starts transparent black, any other from its backdrop's
// colour; group alpha and shape start at 0. With bit 31 the buffer is not
// opened but keeps its samples, and only their draw stamps are cleared.
#include "plugins/telvo_render/transparency/side_buffer.glsl"
layout(set = 0, binding = 0) uniform Shape { uvec4 shape; };
layout(set = 0, binding = 1) buffer Foreground { uint foreground[]; };
layout(set = 1, binding = 1) readonly buffer Backdrop { uint backdrop[]; };
layout(location = 0) flat in uint v_word;
layout(location = 0) out vec4 out_unused;

void main() {
  out_unused = vec4(0.0);
  const uvec2 pixel = uvec2(gl_FragCoord.xy);
  if (!in_band(shape, pixel)) return;
  const uint base = first_word(shape, pixel);
  const bool empty = (v_word & (3u << 29)) != 0u;
  const bool clear_stamps = (v_word & (1u << 31)) != 0u;
  const int mask = gl_SampleMaskIn[0];
  // Tested at the end: a shaded fragment covers a sample at least (see side_buffer.glsl).
  const int last = findMSB(mask);
  int i = 0;
  do {
    if ((mask & (1 << i)) == 0) continue;
    const uint at = base + uint(i) * 2u;
    if (clear_stamps) {
      foreground[at + 1u] &= 0xFFFFu;
      continue;
    }
    foreground[at] = empty ? 0u : backdrop[at];
    foreground[at + 1u] = 0u;
  } while (++i <= last);
}
