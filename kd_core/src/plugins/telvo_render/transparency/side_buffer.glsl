// Side buffers: per pixel and sample a premultiplied colour word (R in the low
// byte) and a second word of group alpha (byte 0), group shape (byte 1) and the
// stamp of the draw that last wrote the sample (bits 16-31, 0 for the passes
// that are not draws). Sample i of pixel (x, y) is element
// ((y - first_row) * width + x) * samples + i, two words each; a buffer holds
// the band of `rows` rows from `first_row` on.
//
// A shader declares its shape block as `uvec4 shape` (width, rows, samples,
// first_row) and its sample arrays as `uint name[]`.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef SINGLE_SAMPLE
#define VIEW_TEXTURE texture2D
#define FETCH(t, p, i) texelFetch(t, p, 0)
#else
#define VIEW_TEXTURE texture2DMS
#define FETCH(t, p, i) texelFetch(t, p, i)
#endif

bool in_band(uvec4 shape, uvec2 pixel) {
  return pixel.x < shape.x && pixel.y >= shape.w && pixel.y - shape.w < shape.y;
}
/// The word index of the pixel's first sample.
uint first_word(uvec4 shape, uvec2 pixel) { return ((pixel.y - shape.w) * shape.x + pixel.x) * shape.z * 2u; }

// The passes loop over a fragment's samples as `do { } while`: a software
// rasteriser runs every loop's body until no pixel of its batch goes on, so a
// test-first loop costs one more pass of the body than the samples need.
//
// Every pass, the full-screen ones too, touches only the samples of its own
// fragment's mask: the driver may cut a large triangle into pieces, and a pixel
// on the seam between two is shaded by both, each with its share of samples.
// A pass that reads and writes a sample (a blend-back) must run once for it.

/// Group alpha and shape of a second word.
vec2 group_alpha_shape(uint w) { return unpackUnorm4x8(w).xy; }
uint second_word(float group_alpha, float group_shape, uint stamp) {
  return (packUnorm4x8(vec4(group_alpha, group_shape, 0.0, 0.0)) & 0xFFFFu) | (stamp << 16);
}
/// Premultiplied colours are stored with the colour channels kept at or below alpha.
uint colour_word(vec4 c) {
  c = clamp(c, 0.0, 1.0);
  return packUnorm4x8(vec4(min(c.rgb, vec3(c.a)), c.a));
}
