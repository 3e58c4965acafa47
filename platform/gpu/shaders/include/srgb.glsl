// Conversions between non-linear sRGB and linear colour channels.
vec3 kd_srgb_to_linear(vec3 c) {
  bvec3 low = lessThanEqual(c, vec3(0.04045));
  return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, vec3(low));
}

vec3 kd_linear_to_srgb(vec3 c) {
  bvec3 low = lessThanEqual(c, vec3(0.0031308));
  return mix(1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, c * 12.92, vec3(low));
}
