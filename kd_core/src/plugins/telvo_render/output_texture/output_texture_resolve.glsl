// Shared by the output shaders: the view's samples laid over the background
// (on encoded values, per sample), then averaged in linear light. With
// INVERT_PAGE_COLOURS defined each drawn sample is inverted first (dark mode);
// with SINGLE_SAMPLE the main texture is a plain 2-D texture (1-sample views).
#extension GL_EXT_samplerless_texture_functions : require

#ifdef SINGLE_SAMPLE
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

vec3 resolved_over_background() {
  const vec3 background = unpackUnorm4x8(v_background).rgb;
  const int n = view_samples();
  const ivec2 pixel = ivec2(gl_FragCoord.xy);
  vec3 sum = vec3(0.0);
  for (int i = 0; i < n; ++i) {
    const vec4 raw = view_sample(pixel, i);
#ifdef INVERT_PAGE_COLOURS
    // Un-premultiply, invert, premultiply again; the background itself is never inverted.
    const vec3 mixed = raw.a > 0.0 ? background * (1.0 - raw.a) + (1.0 - raw.rgb / raw.a) * raw.a * raw.a : background;
#else
    const vec3 mixed = background * (1.0 - raw.a) + raw.rgb * raw.a;
#endif
    sum += vec3(to_linear(mixed.r), to_linear(mixed.g), to_linear(mixed.b));
  }
  return sum / float(n);
}
