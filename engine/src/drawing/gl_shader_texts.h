// Source texts of the drawing programs (GLSL ES 1.00).
#pragma once

namespace gltext {

extern const char* const kPassThroughVertex;
// Pairs with kNusmEnhanceFragment and kNeighbourhoodBlurFragment, which read left_top and
// right_bottom; no other vertex text here writes them. Both tex_width and tex_height must be set
// above 0, since each is a divisor.
extern const char* const kNeighbourVertex;
extern const char* const kCopyFragment;
extern const char* const kNv12Fragment;
extern const char* const kNusmEnhanceFragment;
extern const char* const kSharpenedAtViewFragment;
extern const char* const kPanoramicVertex;
extern const char* const kNv12ConstantsFragment;
extern const char* const kRotateVertex;
extern const char* const kNightVertex;
extern const char* const kNightFragment;
extern const char* const kNeighbourhoodBlurFragment;
extern const char* const kEnhanceFragment;

}  // namespace gltext
