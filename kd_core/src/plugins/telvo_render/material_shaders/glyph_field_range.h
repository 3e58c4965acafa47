// The distance range of the glyph images, in atlas texels, shared by the glyph
// cache that writes them and the text shaders that read them (C++ and GLSL).
// The range is symmetric about the outline: a channel value of one half lies on
// the outline, 0 half the range outside it, 1 half the range inside. Half the
// range is the glyph images' border (4 texels), so the field still holds the
// one-pixel coverage ramp where a screen pixel spans several texels (small
// text), and reaches 0 where a glyph's quad ends.
#ifndef KD_GLYPH_FIELD_RANGE_H
#define KD_GLYPH_FIELD_RANGE_H
#define KD_GLYPH_FIELD_RANGE_TEXELS 8.0
#endif
