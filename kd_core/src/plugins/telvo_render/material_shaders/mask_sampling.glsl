// Coverage of an image's mask record in the page's mask buffer.
//
// A record is 8 header words (mips, width, height, bits per pixel | transpose
// << 8, then u scale, v scale, u offset, v offset as float bits) followed by
// every mip level in one bit stream, least significant bit first, each level
// starting on a byte. Mip 0 keeps the mask's own depth (1, 2, 4 or 8 bits);
// the next levels hold sums of 2x2 children until 8 bits are reached, so a
// 1-bit mask's mip 2 counts the covered pixels of a 4x4 block (0..16).
//
// The including shader declares `uint mask_buffer[]` before including this.

const uint NO_MASK = 0xFFFFFFFFu;

uint mask_buffer_mip_bits_per_pixel(uint base_bpp, uint mip) {
  const uint is_1bpp = 2u >> base_bpp;  // 1-bit levels grow by 4x per level, the others by 2x
  const uint shift = mip << is_1bpp;
  // From a shift of 3 on every depth has reached 8 bits; testing that first
  // also keeps base_bpp << shift from wrapping round for far mips.
  return shift >= 3u ? 8u : min(base_bpp << shift, 8u);
}

uint mask_buffer_mip_max_value(uint base_bpp, uint mip) {
  const uint summed_levels = 3u - ((base_bpp - 1u) >> 1u);
  return ((1u << base_bpp) - 1u) << (min(mip, summed_levels) << 1u);
}

uint mask_buffer_mip_size_bits(uvec2 mip_size, uint bits) {
  return (mip_size.x * mip_size.y * bits + 7u) & ~7u;
}

// Moves from one mip level's place in the bit stream to the next level's.
void next_mask_buffer_mip(uint base_bpp, inout uint mip, inout uint bit_offset, inout uvec2 mip_size, inout uint bits) {
  bit_offset += mask_buffer_mip_size_bits(mip_size, bits);
  mip_size = max(mip_size >> 1u, uvec2(1u));
  mip += 1u;
  bits = mask_buffer_mip_bits_per_pixel(base_bpp, mip);
}

float read_mask_buffer_alpha(uvec2 coords, uint mip, uint mip_width, uint bits, uint base_bpp, uint bit_offset,
                             uint mask_index) {
  const uint bit = bit_offset + (coords.y * mip_width + coords.x) * bits;
  const uint word = mask_buffer[mask_index + 8u + (bit >> 5u)];
  const uint raw = bitfieldExtract(word, int(bit & 0x1Fu), int(bits));
  return float(raw) / float(mask_buffer_mip_max_value(base_bpp, mip));
}

// uint() of a negative float is undefined: positions are clamped as floats
// before they become pixel indices.
uvec2 clamped_pixel(vec2 p, uvec2 size) {
  return uvec2(clamp(p, vec2(0.0), vec2(size - 1u)));
}

float sample_mask_buffer_bilinear(vec2 uv, uint mip, uvec2 mip_size, uint bits, uint base_bpp, uint bit_offset,
                                  uint mask_index) {
  // Clamped to the outer pixel centres, so a sample in the outer half of an
  // edge pixel takes that pixel alone, at the left and top as at the right
  // and bottom.
  const vec2 q = clamp(uv * vec2(mip_size) - vec2(0.5), vec2(0.0), vec2(mip_size - 1u));
  const uvec2 p0 = clamped_pixel(floor(q), mip_size);
  const uvec2 p1 = min(p0 + 1u, mip_size - 1u);
  const vec2 f = fract(q);
  const float tl = read_mask_buffer_alpha(uvec2(p0.x, p0.y), mip, mip_size.x, bits, base_bpp, bit_offset, mask_index);
  const float tr = read_mask_buffer_alpha(uvec2(p1.x, p0.y), mip, mip_size.x, bits, base_bpp, bit_offset, mask_index);
  const float bl = read_mask_buffer_alpha(uvec2(p0.x, p1.y), mip, mip_size.x, bits, base_bpp, bit_offset, mask_index);
  const float br = read_mask_buffer_alpha(uvec2(p1.x, p1.y), mip, mip_size.x, bits, base_bpp, bit_offset, mask_index);
  const float top = tl + (tr - tl) * f.x;
  const float bottom = bl + (br - bl) * f.x;
  return top + (bottom - top) * f.y;
}

// Coverage 0..1 at atlas coordinates `uv`: nearest pixel of mip 0 while one
// mask pixel covers at least a screen pixel, else trilinear between the two
// mips around the footprint. `uv_dx` and `uv_dy` are the screen derivatives of
// `uv`, which the caller takes in uniform control flow: derivatives taken after
// the branches here are undefined, and on some drivers wrong along triangle
// edges. The mask coordinates are affine in `uv`, so theirs follow exactly.
float sample_mask_buffer(vec2 uv, vec2 uv_dx, vec2 uv_dy, uint mask_index) {
  if (mask_index == NO_MASK) return 1.0;
  const uint mips = mask_buffer[mask_index];
  const uvec2 size = uvec2(max(mask_buffer[mask_index + 1u], 1u), max(mask_buffer[mask_index + 2u], 1u));
  const uint packed_bpp_transpose = mask_buffer[mask_index + 3u];
  const uint base_bpp = packed_bpp_transpose & 0xFFu;
  const uint transpose = (packed_bpp_transpose & 0x100u) >> 8u;
  const vec2 scale = uintBitsToFloat(uvec2(mask_buffer[mask_index + 4u], mask_buffer[mask_index + 5u]));
  const vec2 offset = uintBitsToFloat(uvec2(mask_buffer[mask_index + 6u], mask_buffer[mask_index + 7u]));
  const vec2 raw = uv * scale + offset;
  const vec2 mask_uv = transpose != 0u ? raw.yx : raw;
  const vec2 raw_dx = uv_dx * scale, raw_dy = uv_dy * scale;

  const vec2 fsize = vec2(size);
  const vec2 dx = (transpose != 0u ? raw_dx.yx : raw_dx) * fsize;
  const vec2 dy = (transpose != 0u ? raw_dy.yx : raw_dy) * fsize;
  const float footprint = max(dot(dx, dx), dot(dy, dy));
  const float mip_level = max(0.0, 0.5 * log2(footprint));

  if (mip_level == 0.0) {
    return read_mask_buffer_alpha(clamped_pixel(floor(mask_uv * fsize), size), 0u, size.x, base_bpp, base_bpp, 0u,
                                  mask_index);
  }

  // Clamped as floats first: a level past the chain (or infinite) takes the last mip.
  const float last = float(max(mips, 1u) - 1u);
  const uint lo = uint(min(floor(mip_level), last));
  const uint hi = uint(min(ceil(mip_level), last));

  uint mip = 0u;
  uint bit_offset = 0u;
  uvec2 mip_size = size;
  uint bits = base_bpp;
  while (mip < lo) next_mask_buffer_mip(base_bpp, mip, bit_offset, mip_size, bits);
  float a = sample_mask_buffer_bilinear(mask_uv, mip, mip_size, bits, base_bpp, bit_offset, mask_index);
  if (mip < hi) {
    next_mask_buffer_mip(base_bpp, mip, bit_offset, mip_size, bits);
    const float b = sample_mask_buffer_bilinear(mask_uv, mip, mip_size, bits, base_bpp, bit_offset, mask_index);
    a = a + (b - a) * fract(mip_level);
  }
  return a;
}
