#version 450
// Four vertices as a strip over the clip square; the vertex index carries the
// background colour in its upper 24 bits, the instance index the effect's time
// in milliseconds. uv is the fixed effect rectangle's coordinates, affine in
// clip space, so interpolating it is exact.
layout(set = 0, binding = 0) uniform View { mat4 view_proj; };
layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out uint v_background;
layout(location = 2) flat out uint v_time;

// The clip-space map taking the rectangle's corners A, B, C to uv (0,0), (1,0), (1,1).
vec2 effect_uv(vec2 p) {
  const vec2 a = (view_proj * vec4(0.0, -3543.75, 0.0, 1.0)).xy;
  const vec2 b = (view_proj * vec4(2505.75, -3543.75, 0.0, 1.0)).xy;
  const vec2 c = (view_proj * vec4(2505.75, 0.0, 0.0, 1.0)).xy;
  const float q = a.x * b.y + a.y * c.x - a.x * c.y - a.y * b.x;
  const float d = q + b.x * c.y - b.y * c.x;
  return vec2(((c.y - b.y) * p.x + (b.x - c.x) * p.y + q) / d,
              ((a.y - b.y) * p.x + (b.x - a.x) * p.y + a.x * b.y - a.y * b.x) / d);
}

void main() {
  const uint index = uint(gl_VertexIndex);
  v_background = (index & 0xFFFFFF00u) >> 8;
  const uint n = index & 0xFFu;
  v_time = uint(gl_InstanceIndex);
  const vec2 corner = vec2(float(n & 1u) * 2.0 - 1.0, float(n >> 1) * 2.0 - 1.0);
  v_uv = effect_uv(corner);
  gl_Position = vec4(corner, 0.0, 1.0);
}
