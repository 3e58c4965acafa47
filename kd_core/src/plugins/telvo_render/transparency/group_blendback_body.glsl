// Shared by the blend-back shaders. Closes a group: its result, with the group's constant alpha, is composited
// into the enclosing group's buffer by the group's blend mode.
//
// Word: bits 0-23 alpha (2^-23 units), 24-27 mode, 28 enclosing group is
// knockout, 29 isolated, 30 no initial backdrop to read (transparent black).
// Group 2 holds the initial backdrop that the non-isolated result is taken off
// (in a knockout parent) and that a knockout parent composites against.
#include "plugins/telvo_render/transparency/blend.glsl"
#include "plugins/telvo_render/transparency/side_buffer.glsl"
layout(set = 0, binding = 0) uniform Shape { uvec4 shape; };
layout(set = 0, binding = 1) buffer Backdrop { uint backdrop[]; };
layout(set = 1, binding = 1) readonly buffer Foreground { uint foreground[]; };
layout(set = 2, binding = 1) readonly buffer Initial { uint initial_backdrop[]; };
layout(location = 0) flat in uint v_word;
layout(location = 0) out vec4 out_unused;

void main() {
  out_unused = vec4(0.0);
  const uvec2 pixel = uvec2(gl_FragCoord.xy);
  if (!in_band(shape, pixel)) return;
  const uint base = first_word(shape, pixel);
  const float alpha = float(v_word & 0xFFFFFFu) * uintBitsToFloat(0x34000000u);
  const uint mode = (v_word >> 24) & 0xFu;
  const bool knockout = (v_word & (1u << 28)) != 0u;
  const bool isolated = (v_word & (1u << 29)) != 0u;
  const bool no_initial = (v_word & (1u << 30)) != 0u;
  const int mask = gl_SampleMaskIn[0];
  // Tested at the end: a shaded fragment covers a sample at least (see side_buffer.glsl).
  const int last = findMSB(mask);
  int i = 0;
  do {
    if ((mask & (1 << i)) == 0) continue;
    const uint at = base + uint(i) * 2u;
    const vec4 cf = unpackUnorm4x8(foreground[at]);
    const vec2 f_ga_gs = group_alpha_shape(foreground[at + 1u]);
    const vec4 cb = unpackUnorm4x8(backdrop[at]);
    const vec2 b_ga_gs = group_alpha_shape(backdrop[at + 1u]);
    const vec4 ci = no_initial ? vec4(0.0) : unpackUnorm4x8(initial_backdrop[at]);
    vec4 g;
    if (!isolated) {
      if (f_ga_gs.x <= 0.0) continue;
      // Group init copied this backdrop into the group; take it off again.
      const vec4 start = knockout ? ci : cb;
      g = clamp(cf - start * (1.0 - f_ga_gs.x), 0.0, 1.0) * alpha;
    } else {
      g = cf * alpha;
      if (g.a <= 0.0) continue;
    }
    const float f = f_ga_gs.y;
    float group_alpha = b_ga_gs.x;
    const vec4 result = composite_source(mode, knockout, ci, cb, g, f, group_alpha);
    backdrop[at] = colour_word(result);
    backdrop[at + 1u] = second_word(group_alpha, compute_union(b_ga_gs.y, f), 0u);
  } while (++i <= last);
}
