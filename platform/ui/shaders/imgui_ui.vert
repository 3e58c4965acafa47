#version 450
// Dear ImGui vertices: display-space position, atlas coordinate, sRGB colour.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(set = 0, binding = 0) uniform Transform {
  vec2 scale;
  vec2 translate;
  uint linear_target;  // the target encodes sRGB itself
} transform;
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;
void main() {
  v_uv = uv;
  v_color = color;
  gl_Position = vec4(position * transform.scale + transform.translate, 0.0, 1.0);
}
