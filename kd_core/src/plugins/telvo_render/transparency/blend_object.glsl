// Compositing one object's fragment into the innermost group's side buffer,
// shared by the blend material fragment shaders, with their groups 0 to 2.
//
// Blend state: bits 0-3 mode, bit 4 knockout, bit 6 no initial backdrop (read
// transparent black instead of group 2). Every sample is written at most once
// per draw: the stamp in the second word is claimed with a compare-and-swap, so
// two primitives of one draw over a sample (a joint of two line segments, an
// overlap inside one stroke) composite once, as the one shape they belong to.
#include "plugins/telvo_render/transparency/blend.glsl"
#include "plugins/telvo_render/transparency/side_buffer.glsl"

layout(set = 0, binding = 1) uniform VIEW_TEXTURE depth_texture;
layout(set = 1, binding = 0) uniform CurrentShape { uvec4 shape; };
layout(set = 1, binding = 1) buffer Current { uint backdrop[]; };
layout(set = 2, binding = 1) readonly buffer Initial { uint initial_backdrop[]; };
layout(location = 0) out vec4 out_unused;  // the target's write mask is empty

void composite_object(vec4 colour, float object_shape, uint state, uint stamp) {
  const uvec2 pixel = uvec2(gl_FragCoord.xy);
  if (!in_band(shape, pixel)) return;
  const uint base = first_word(shape, pixel);
  const uint mode = state & 0xFu;
  const bool knockout = (state & 0x10u) != 0u;
  const bool no_backdrop = (state & 0x40u) != 0u;
  const float z = gl_FragCoord.z;
  const int mask = gl_SampleMaskIn[0];
  // Tested at the end: a shaded fragment covers a sample at least (see side_buffer.glsl).
  const int last = findMSB(mask);
  int i = 0;
  do {
    if ((mask & (1 << i)) == 0) continue;
    // Opaque content painted later lies in front: only a nearer fragment composites.
    if (z <= FETCH(depth_texture, ivec2(pixel), i).r) continue;
    const uint at = base + uint(i) * 2u;
    const uint seen = backdrop[at + 1u];
    if ((seen >> 16) == stamp) continue;
    if (atomicCompSwap(backdrop[at + 1u], seen, (seen & 0xFFFFu) | (stamp << 16)) != seen) continue;
    const vec4 previous = unpackUnorm4x8(backdrop[at]);
    const vec2 ga_gs = group_alpha_shape(seen);
    // The initial backdrop is read in a knockout group only.
    vec4 initial = vec4(0.0);
    if (knockout && !no_backdrop) initial = unpackUnorm4x8(initial_backdrop[at]);
    float group_alpha = ga_gs.x;
    const vec4 result = composite_source(mode, knockout, initial, previous, colour, object_shape, group_alpha);
    backdrop[at] = colour_word(result);
    backdrop[at + 1u] = second_word(group_alpha, compute_union(ga_gs.y, object_shape), stamp);
  } while (++i <= last);
}
