// The animated overlay: the page displaced by noise and rings, three groups of
// rising sparks, everything pulsing at 55 beats a minute. Texel reads are
// clamped to the texture, since GLSL leaves reads outside it undefined. With
// SINGLE_SAMPLE the main texture is a plain 2-D texture (1-sample views).
#extension GL_EXT_samplerless_texture_functions : require

#ifdef SINGLE_SAMPLE
layout(set = 1, binding = 0) uniform texture2D view_target;
int view_samples() { return 1; }
ivec2 view_size() { return textureSize(view_target, 0); }
vec4 view_sample(ivec2 p, int i) { return texelFetch(view_target, p, 0); }
#else
layout(set = 1, binding = 0) uniform texture2DMS view_target;
int view_samples() { return textureSamples(view_target); }
ivec2 view_size() { return textureSize(view_target); }
vec4 view_sample(ivec2 p, int i) { return texelFetch(view_target, p, i); }
#endif
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in uint v_background;  // R bits 0-7, G 8-15, B 16-23
layout(location = 2) flat in uint v_time;        // milliseconds
layout(location = 0) out vec4 out_color;

float to_linear(float s) { return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4); }
float to_srgb(float l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * pow(l, 1.0 / 2.4) - 0.055; }

// ---- hashes and noise ----------------------------------------------------------
float rng1_positive(float x) { return fract(sin(x) * 72384.124); }
float rng1(float x) { return rng1_positive(x) * 2.0 - 1.0; }
vec2 rng22_positive(vec2 v) {
  return fract(sin(vec2(693.011 * v.x + 819.732 * v.y, 289.271 * v.x + 387.881 * v.y)) * 51594.403);
}
vec3 rng3(vec3 v) {
  return vec3(rng1(dot(v, vec3(84.928, 27.758, 35.845))), rng1(dot(v, vec3(39.734, 18.172, 48.595))),
              rng1(dot(v, vec3(75.932, 55.857, 61.484))));
}
float perlin_fade(float t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }
float perlin1(float x) {
  const float i = floor(x), f = fract(x);
  return mix(rng1(i) * f, rng1(i + 1.0) * (f - 1.0), perlin_fade(f));
}
float corner_value(vec3 i, vec3 f, vec3 o) { return dot(rng3(i + o), f - o); }
float perlin3(vec3 p) {
  const vec3 i = floor(p), f = fract(p);
  const float wx = perlin_fade(f.x), wy = perlin_fade(f.y), wz = perlin_fade(f.z);
  const float x00 = mix(corner_value(i, f, vec3(0, 0, 0)), corner_value(i, f, vec3(1, 0, 0)), wx);
  const float x10 = mix(corner_value(i, f, vec3(0, 1, 0)), corner_value(i, f, vec3(1, 1, 0)), wx);
  const float x01 = mix(corner_value(i, f, vec3(0, 0, 1)), corner_value(i, f, vec3(1, 0, 1)), wx);
  const float x11 = mix(corner_value(i, f, vec3(0, 1, 1)), corner_value(i, f, vec3(1, 1, 1)), wx);
  return mix(mix(x00, x10, wy), mix(x01, x11, wy), wz);
}
float fractal3(vec3 p, int levels) {
  float sum = 0.0, scale = 1.0, weight = 0.5;
  for (int k = 0; k < levels; ++k) {
    sum += perlin3(p * scale) * weight;
    scale *= 2.0;
    weight *= 0.5;
  }
  return sum;
}

// ---- geometry --------------------------------------------------------------------
vec2 rotate(vec2 p, float r) { return vec2(p.x * cos(r) + p.y * sin(r), -p.x * sin(r) + p.y * cos(r)); }
vec2 rotate_and_scale_around(vec2 p, vec2 c, float r, float k) { return rotate(p - c, r) * k + c; }
float box_distance(vec2 p, vec2 centre, vec2 size) {
  const vec2 q = abs(p - centre) - size * 0.5;
  return min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0)));
}

// ---- the pulse -------------------------------------------------------------------
float pulse_core(float x, float s) { return 1.0 / ((s * x) * (s * x) + 1.0); }
float pulse_normalized(float x, float s, float peak) {
  const float base = pulse_core(peak, s);
  return (pulse_core(x - peak, s) - base) / (1.0 - base);
}
float float_mod(float x, float m) { return x - m * trunc(x / m); }
float pulses(float x, float s, float width, float gap) {
  return max(pulse_normalized(float_mod(abs(x), width + gap), s, width * 0.5), 0.0);
}
float the_rhythm(float t) {
  const float bpm = 220.0 / 4.0;
  const float quarter = 60.0 / bpm, measure = 4.0 * quarter, half_measure = 2.0 * quarter;
  const float duration = 0.8;
  const float strong_width = 1.0 * duration, medium_width = 0.5 * duration, weak_width = 0.25 * duration;
  const float strong = 1.0 * pulses(t, 1.0, strong_width, measure - strong_width);
  const float medium = 0.5 * pulses(t + half_measure, 1.0, medium_width, measure - medium_width);
  const float weak = 0.25 * pulses(t + quarter, 1.0, weak_width, half_measure - weak_width);
  return (strong + medium + weak) * 0.3 * (1.0 + perlin1(t * 20.0) * 0.35);
}

// ---- heat: the displacement --------------------------------------------------------
vec2 the_heat(vec2 uv, float t) {
  const float fade = clamp(1.0 - box_distance(uv, vec2(0.5), vec2(0.95)) / (0.5 - 0.475), 0.0, 1.0);
  const float d = length((uv - vec2(0.5175, 0.863)) * vec2(1.0, 3543.75 / 2505.75) * 0.2);
  const float rhythm = the_rhythm(t);
  const float pulse_noise = 0.75 * fractal3(vec3(uv * 10.0, t * 0.5), 4);
  const float noise_strength = 1.5 * (0.5 + d) * (1.0 + rhythm);
  const float pulse_strength = 0.3 * (0.5 + d * 0.5) * (1.0 + rhythm) * (1.0 + pulse_noise);
  const float noise = perlin3(vec3(uv * 50.0, t * 8.0));
  const float pd = d + pulse_noise * 0.05;
  const float x_pulse = pulses(pd - t * 0.07, 1.0, 0.035, 0.003);
  const float y_pulse = pulses(pd + 0.002 - t * 0.07, 1.0, 0.035, 0.003);
  return vec2(x_pulse * pulse_strength + noise * noise_strength, y_pulse * pulse_strength + noise * noise_strength) *
         fade;
}

// ---- fire: the sparks ---------------------------------------------------------------
vec3 the_spark(vec2 uv, float time, float cells, float size) {
  const vec2 s = vec2(0.0, time) + cells * uv;
  const vec2 cell = floor(s), local = fract(s);
  const vec2 h = rng22_positive(cell);
  const float cell_rotation = 0.5 * time * ((h.x + h.y) * 2.0 - 1.0);
  const vec2 point = rotate_and_scale_around(h, vec2(0.5), cell_rotation, 0.66);
  const vec2 distortion = vec2(0.1 * fractal3(vec3(s * 2.0 + time * 0.5, 0.0), 2),
                               0.1 * fractal3(vec3(s * -2.0 + time * 0.5, 0.0), 2));
  const vec2 offset = local + distortion - point;
  const vec2 point_stretch = vec2(0.6, 0.35) + vec2(0.2, 0.1) * (h - 0.5);
  const vec2 bloom_stretch = vec2(0.45, 0.25) + vec2(0.1, 0.05) * (h - 0.5);
  const float point_sdf = length(offset * point_stretch), bloom_sdf = length(offset * bloom_stretch);
  const vec3 variation = vec3(vec2(0.4, 0.2) * (h - 0.5), 0.0);
  const vec3 point_colour = vec3(1.0, 0.5, 0.0) + variation, bloom_colour = vec3(0.7, 0.3, 0.0) + variation;
  const float bloom = 1.0 - smoothstep(0.0, size * 7.5, bloom_sdf);
  const vec3 colour = (1.0 - smoothstep(size * 0.6, size * 3.0, point_sdf)) * point_colour + bloom * bloom * bloom * bloom_colour;
  const float a = rng1_positive(dot(cell, vec2(32.128, 75.844)));
  const float b = rng1_positive(dot(cell, vec2(84.128, 43.362)));
  const float fade_out = smoothstep(a - 0.25, a + 0.25, uv.y), fade_in = 1.0 - smoothstep(b - 0.25, b + 0.25, uv.y);
  return colour * fade_out * fade_in;
}
vec3 the_blaze(vec2 uv, float time, float angle, float cells, float size, vec4 area) {
  const float area_fade = clamp(1.0 - box_distance(uv, area.xy, area.zw) / (0.5 - 0.4), 0.0, 1.0);
  const vec2 ruv = rotate_and_scale_around(uv, vec2(0.5), angle, 1.0);
  return the_spark(ruv, time * 3.0, cells, size) * area_fade;
}
vec3 the_flame(vec2 uv, float time, float time_step, float angle, float angle_step, float cells, float cells_step,
               float size, float size_step, vec4 area) {
  vec3 sum = vec3(0.0);
  for (int k = 0; k < 6; ++k) {
    const float fk = float(k);
    sum += the_blaze(uv, time * (1.0 + fk * time_step) + 100.0 * fk, angle + fk * angle_step, cells + fk * cells_step,
                     size + fk * size_step, area);
  }
  return sum;
}
vec3 the_fire(vec2 uv, float t) {
  const float r = the_rhythm(t);
  const float scale = 0.003 + r / 400.0, strength = r * 4.0 + 0.8;
  const vec3 one = the_flame(uv, 1.5 * t, -0.025, 2.4, 0.05, 10.0, 4.0, scale, 0.00015, vec4(0.25, 0.72, 0.3, 0.35));
  const vec3 two = the_flame(uv, 1.5 * t + 25.0, -0.025, 3.4, 0.05, 10.0, 4.0, scale, 0.00015, vec4(0.75, 0.75, 0.3, 0.35));
  const vec3 three = the_flame(uv, 1.8 * t, -0.05, 2.8, 0.05, 6.0, 4.0, scale, 0.0004, vec4(0.5, 0.6, 0.5, 0.7));
  return strength * (one + two + three);
}

// ---- the page under it ----------------------------------------------------------------
vec4 read_pixel(vec3 background, ivec2 p) {
  const int n = view_samples();
  vec4 sum = vec4(0.0);
  for (int i = 0; i < n; ++i) {
    const vec4 raw = view_sample(p, i);
    const vec3 mixed = background * (1.0 - raw.a) + raw.rgb * raw.a;
    sum += vec4(to_linear(mixed.r), to_linear(mixed.g), to_linear(mixed.b), raw.a);
  }
  const vec4 s = sum / float(n);
  return vec4(to_srgb(s.r), to_srgb(s.g), to_srgb(s.b), s.a);
}
vec4 the_vorn(vec3 background, vec2 p) {
  const vec2 q = p - vec2(0.5);
  const ivec2 last = view_size() - ivec2(1);
  // Negative and too-large coordinates read the nearest edge texel.
  const ivec2 cell = ivec2(clamp(floor(q), vec2(-1.0), vec2(last + ivec2(1))));
  const ivec2 xy = clamp(cell, ivec2(0), last), xy1 = clamp(cell + ivec2(1), ivec2(0), last);
  const vec2 f = fract(q);
  const vec4 tl = read_pixel(background, xy), tr = read_pixel(background, ivec2(xy1.x, xy.y));
  const vec4 bl = read_pixel(background, ivec2(xy.x, xy1.y)), br = read_pixel(background, xy1);
  return mix(mix(tl, tr, f.x), mix(bl, br, f.x), f.y);
}

void kokoro_main() {
  const float t = float(v_time) / 1000.0;
  const vec3 background = unpackUnorm4x8(v_background).rgb;
  const vec2 heat = the_heat(v_uv, t) * 1.5;
  const vec3 fire = the_fire(v_uv + heat / 300.0, t);
  const vec4 base = the_vorn(background, gl_FragCoord.xy + heat);
  const vec3 gain = the_rhythm(t) * 1.75 * vec3(1.0, 0.65, 0.1) + 1.0;
  out_color = vec4((base.rgb + fire) * gain, base.a);
}
