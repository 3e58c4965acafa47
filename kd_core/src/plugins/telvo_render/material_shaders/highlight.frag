#version 450
// One colour per material; the colour target's blending lays it over the page.
layout(set = 1, binding = 0) uniform Highlight { vec4 input_color; };
layout(location = 0) out vec4 out_color;

void main() { out_color = input_color; }
