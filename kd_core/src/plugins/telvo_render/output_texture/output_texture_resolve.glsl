// Shared by the output shaders: the view's samples laid over the background
// (on encoded values, per sample), then averaged in linear light. With
// INVERT_PAGE_COLOURS defined each drawn sample is inverted first (dark mode);
// with SINGLE_SAMPLE the main texture is a plain 2-D texture (1-sample views);
// with SIDE_BUFFER_SOURCE the samples come from the transparency passes' page
// buffer instead, as the copy back into the main texture would have left them.
#extension GL_EXT_samplerless_texture_functions : require

#if defined(SIDE_BUFFER_SOURCE)
// Four samples a pixel, read once each (the sample count is the document
// views'): a software rasteriser loads a storage buffer one pixel at a time.
#include "plugins/telvo_render/transparency/side_buffer.glsl"
layout(set = 0, binding = 0) uniform Shape { uvec4 shape; };
layout(set = 0, binding = 1) readonly buffer Source { uvec4 source[]; };  // two samples each
vec4 side_sample_0, side_sample_1, side_sample_2, side_sample_3;
// Straight alpha, rounded to 8 bits as the main texture would have stored it.
vec4 straight(uint word) {
  const vec4 c = unpackUnorm4x8(word);
  return unpackUnorm4x8(packUnorm4x8(c.a > 0.0 ? vec4(min(c.rgb / c.a, vec3(1.0)), c.a) : vec4(0.0)));
}
void load_side_samples(ivec2 pixel) {
  const uint at = first_word(shape, uvec2(pixel)) / 4u;
  const uvec4 a = source[at], b = source[at + 1u];
  side_sample_0 = straight(a.x);
  side_sample_1 = straight(a.z);
  side_sample_2 = straight(b.x);
  side_sample_3 = straight(b.z);
}
int view_samples() { return 4; }
vec4 view_sample(ivec2 pixel, int i) {
  return i == 0 ? side_sample_0 : i == 1 ? side_sample_1 : i == 2 ? side_sample_2 : side_sample_3;
}
#elif defined(SINGLE_SAMPLE)
layout(set = 0, binding = 0) uniform texture2D view_target;
int view_samples() { return 1; }
vec4 view_sample(ivec2 pixel, int i) { return texelFetch(view_target, pixel, 0); }
#else
layout(set = 0, binding = 0) uniform texture2DMS view_target;
int view_samples() { return textureSamples(view_target); }
vec4 view_sample(ivec2 pixel, int i) { return texelFetch(view_target, pixel, i); }
#endif
layout(location = 0) flat in uint v_background;  // R bits 0-7, G 8-15, B 16-23

float to_linear(float s) { return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4); }
float to_srgb(float l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * pow(l, 1.0 / 2.4) - 0.055; }

vec3 over_background(vec3 background, vec4 raw) {
#ifdef INVERT_PAGE_COLOURS
  // Un-premultiply, invert, premultiply again; the background itself is never inverted.
  return raw.a > 0.0 ? background * (1.0 - raw.a) + (1.0 - raw.rgb / raw.a) * raw.a * raw.a : background;
#else
  return background * (1.0 - raw.a) + raw.rgb * raw.a;
#endif
}

// Most pixels (inside shapes, off the page) hold one value in every sample;
// their average is that value, so only pixels on an edge are converted to
// linear light and back. The count of samples to convert is 0 for those, and
// the loops below run no further than the busiest pixel shaded with it.
vec3 first_over_background(out int to_convert) {
  const int n = view_samples();
  const ivec2 pixel = ivec2(gl_FragCoord.xy);
#ifdef SIDE_BUFFER_SOURCE
  load_side_samples(pixel);
#endif
  const vec4 first = view_sample(pixel, 0);
  bool same = true;
  for (int i = 1; i < n; ++i) same = same && view_sample(pixel, i) == first;
  to_convert = same ? 0 : n;
  return over_background(unpackUnorm4x8(v_background).rgb, first);
}

vec3 linear_average(int n) {
  const vec3 background = unpackUnorm4x8(v_background).rgb;
  const ivec2 pixel = ivec2(gl_FragCoord.xy);
  vec3 sum = vec3(0.0);
  for (int i = 0; i < n; ++i) {
    const vec3 mixed = over_background(background, view_sample(pixel, i));
    sum += vec3(to_linear(mixed.r), to_linear(mixed.g), to_linear(mixed.b));
  }
  return sum / float(max(n, 1));
}

/// The resolved pixel in linear light (for targets that encode on store).
vec3 resolved_over_background() {
  int n;
  const vec3 first = first_over_background(n);
  return n == 0 ? vec3(to_linear(first.r), to_linear(first.g), to_linear(first.b)) : linear_average(n);
}

/// The resolved pixel encoded (for targets that store what they are given).
vec3 encoded_over_background() {
  int n;
  vec3 encoded = first_over_background(n);
  // A software rasteriser runs both sides of a branch for all pixels shaded
  // together, but leaves a loop once none of them goes on: this one runs once
  // for a pixel on an edge and never for the others.
  for (int done = 0; done < n; done += n) {
    const vec3 l = linear_average(n);
    encoded = vec3(to_srgb(l.r), to_srgb(l.g), to_srgb(l.b));
  }
  return encoded;
}
