#version 450
// Highlights carry positions only and lie in the plane z = 0: they are drawn
// after the page without a depth test, so no depth word is needed.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform View { mat4 view_proj; };

void main() { gl_Position = view_proj * vec4(position, 0.0, 1.0); }
