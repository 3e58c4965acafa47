#version 450
// The colour word's RGB; the fragment is opaque whatever its alpha byte says.
layout(location = 0) flat in uint packed_color;
layout(location = 0) out vec4 out_color;

void main() { out_color = vec4(unpackUnorm4x8(packed_color).rgb, 1.0); }
