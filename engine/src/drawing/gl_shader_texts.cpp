#include "drawing/gl_shader_texts.h"

namespace gltext {

const char* const kPassThroughVertex = R"(
attribute vec4 a_position;
attribute vec2 a_tex_coord_in;
varying vec2 v_tex_coord_out;
void main() {
  v_tex_coord_out = a_tex_coord_in;
  gl_Position = a_position;
}
)";

// Hands the fragment shader the texture coordinates one texel up-left and down-right.
const char* const kNeighbourVertex = R"(
attribute vec4 a_position;
attribute vec2 a_tex_coord_in;
uniform int tex_width;
uniform int tex_height;
varying vec2 v_tex_coord_out;
varying vec2 left_top;
varying vec2 right_bottom;
void main() {
  float x_offset = 1.0 / float(tex_width);
  float y_offset = 1.0 / float(tex_height);
  v_tex_coord_out = a_tex_coord_in;
  left_top = vec2(a_tex_coord_in.x - x_offset, a_tex_coord_in.y - y_offset);
  right_bottom = vec2(a_tex_coord_in.x + x_offset, a_tex_coord_in.y + y_offset);
  gl_Position = a_position;
}
)";

// The sampler name is historical: it reads an RGBA texture.
const char* const kCopyFragment = R"(
precision highp float;
varying vec2 v_tex_coord_out;
uniform sampler2D SamplerYUV444;
void main() {
  gl_FragColor = texture2D(SamplerYUV444, v_tex_coord_out);
}
)";

// NV12: luma from a one-channel texture, (U, V) from the two channels of the half-size chroma
// texture. The range offsets and the matrix come from the frame's colour range; rgb = yuv * matrix
// (row vector times matrix). u_texture_v is declared for callers that set three samplers.
const char* const kNv12Fragment = R"(
precision mediump float;
varying vec2 v_tex_coord_out;
uniform sampler2D u_texture_y;
uniform sampler2D u_texture_u;
uniform sampler2D u_texture_v;
uniform mat3 yuv2rgb;
uniform vec3 yuv_offset;
void main() {
  vec3 yuv = vec3(texture2D(u_texture_y, v_tex_coord_out).r, texture2D(u_texture_u, v_tex_coord_out).rg);
  gl_FragColor = vec4((yuv - yuv_offset) * yuv2rgb, 1.0);
}
)";

// The neighbours of the last picture column and row are taken at the picture's edge (tex_max), so
// the padding at the end of each row never takes part in the sharpening. The pixel itself is read
// no further out than the last column's and row's centre either: drawn larger than the picture
// (straight onto the view), the edge pixels would otherwise blend in the padding; drawn at the
// picture's size every pixel centre is a texel centre, which the clamp leaves alone.
const char* const kNusmEnhanceFragment = R"(
precision mediump float;
varying vec2 v_tex_coord_out;
varying vec2 left_top;
varying vec2 right_bottom;
uniform sampler2D u_texture_y;
uniform sampler2D u_texture_u;
uniform sampler2D u_texture_v;
uniform mat3 yuv2rgb;
uniform vec3 yuv_offset;
uniform int width;
uniform int needEnhance;
uniform float enhanceRatio;
uniform int lineColor;
uniform vec2 tex_max;
void main() {
  vec2 tc = min(v_tex_coord_out, tex_max);
  float y = texture2D(u_texture_y, tc).r;
  float mid = float(width);
  if (needEnhance == 1 && gl_FragCoord.x <= mid) {
    float u = v_tex_coord_out.x;
    float v = v_tex_coord_out.y;
    float left = left_top.x;
    float top = left_top.y;
    float right = min(right_bottom.x, tex_max.x);
    float bottom = min(right_bottom.y, tex_max.y);
    vec4 near1 = vec4(texture2D(u_texture_y, vec2(left, top)).r, texture2D(u_texture_y, vec2(left, v)).r,
                      texture2D(u_texture_y, vec2(left, bottom)).r, texture2D(u_texture_y, vec2(u, top)).r);
    vec4 near2 = vec4(texture2D(u_texture_y, vec2(right, top)).r, texture2D(u_texture_y, vec2(right, v)).r,
                      texture2D(u_texture_y, vec2(right, bottom)).r, texture2D(u_texture_y, vec2(u, bottom)).r);
    vec4 kernel = vec4(0.0625);
    float diff = 0.5 * y - dot(near1, kernel) - dot(near2, kernel);
    y = smoothstep(0.0, 0.02, abs(diff)) * diff * enhanceRatio + y;
    y = (y - 0.5) * 1.08 + 0.5;
  }
  vec3 yuv = vec3(y, texture2D(u_texture_u, tc).rg);
  vec3 rgb = (yuv - yuv_offset) * yuv2rgb;
  if (needEnhance == 1 && gl_FragCoord.x >= mid && gl_FragCoord.x < mid + 1.0) {
    if (lineColor == 1) {
      rgb = mix(rgb, vec3(0.9882, 0.3843, 0.2118), 0.8);
    } else if (lineColor == 0) {
      rgb = mix(rgb, vec3(0.0, 0.8275, 0.9255), 0.5);
    }
  }
  gl_FragColor = vec4(rgb, 1.0);
}
)";

// The sharpened picture straight at the view's size: each view pixel is what the image-size pass
// (kNusmEnhanceFragment at every image pixel, clamped to colours, its divider in image columns)
// gives when it is scaled onto the view, the bilinear mix of the four image pixels around the view
// pixel's centre, each sharpened from its own eight neighbours: 4 x 4 luma reads serve all four.
// Reads outside the picture repeat its edge, as the pass's reads do; the view is no larger than
// the image, so the four pixels lie inside it. highp: the pixel arithmetic counts up to the image's
// width.
const char* const kSharpenedAtViewFragment = R"(
precision highp float;
varying vec2 v_tex_coord_out;
uniform sampler2D u_texture_y;
uniform sampler2D u_texture_u;
uniform mat3 yuv2rgb;
uniform vec3 yuv_offset;
uniform vec2 data_size;
uniform vec2 image_last;
uniform float mid;
uniform float enhanceRatio;
uniform int lineColor;
float luma(vec2 c) {
  return texture2D(u_texture_y, (clamp(c, vec2(0.0), image_last) + 0.5) / data_size).r;
}
// The pass at image pixel c: y its luma, ring the sum of its eight neighbours.
vec3 sharpened(vec2 c, float y, float ring) {
  float x = c.x + 0.5;
  if (x <= mid) {
    float diff = 0.5 * y - 0.0625 * ring;
    y = smoothstep(0.0, 0.02, abs(diff)) * diff * enhanceRatio + y;
    y = (y - 0.5) * 1.08 + 0.5;
  }
  vec2 tc = (clamp(c, vec2(0.0), image_last) + 0.5) / data_size;
  vec3 rgb = (vec3(y, texture2D(u_texture_u, tc).rg) - yuv_offset) * yuv2rgb;
  if (x >= mid && x < mid + 1.0) {
    if (lineColor == 1) {
      rgb = mix(rgb, vec3(0.9882, 0.3843, 0.2118), 0.8);
    } else if (lineColor == 0) {
      rgb = mix(rgb, vec3(0.0, 0.8275, 0.9255), 0.5);
    }
  }
  return clamp(rgb, 0.0, 1.0);
}
void main() {
  vec2 p = v_tex_coord_out * data_size - 0.5;
  vec2 i0 = floor(p);
  vec2 f = p - i0;
  // Rows r0..r3 and columns 0..3 of the 4 x 4 block from (i0 - 1) to (i0 + 2).
  vec4 r0 = vec4(luma(i0 + vec2(-1.0, -1.0)), luma(i0 + vec2(0.0, -1.0)), luma(i0 + vec2(1.0, -1.0)),
                 luma(i0 + vec2(2.0, -1.0)));
  vec4 r1 = vec4(luma(i0 + vec2(-1.0, 0.0)), luma(i0), luma(i0 + vec2(1.0, 0.0)), luma(i0 + vec2(2.0, 0.0)));
  vec4 r2 = vec4(luma(i0 + vec2(-1.0, 1.0)), luma(i0 + vec2(0.0, 1.0)), luma(i0 + vec2(1.0, 1.0)),
                 luma(i0 + vec2(2.0, 1.0)));
  vec4 r3 = vec4(luma(i0 + vec2(-1.0, 2.0)), luma(i0 + vec2(0.0, 2.0)), luma(i0 + vec2(1.0, 2.0)),
                 luma(i0 + vec2(2.0, 2.0)));
  // Three-wide sums of each row, starting at columns 0 and 1.
  vec2 s0 = vec2(r0.x + r0.y + r0.z, r0.y + r0.z + r0.w);
  vec2 s1 = vec2(r1.x + r1.y + r1.z, r1.y + r1.z + r1.w);
  vec2 s2 = vec2(r2.x + r2.y + r2.z, r2.y + r2.z + r2.w);
  vec2 s3 = vec2(r3.x + r3.y + r3.z, r3.y + r3.z + r3.w);
  vec2 upper = s0 + s1 + s2 - vec2(r1.y, r1.z);
  vec2 lower = s1 + s2 + s3 - vec2(r2.y, r2.z);
  vec3 a = sharpened(i0, r1.y, upper.x);
  vec3 b = sharpened(i0 + vec2(1.0, 0.0), r1.z, upper.y);
  vec3 c = sharpened(i0 + vec2(0.0, 1.0), r2.y, lower.x);
  vec3 d = sharpened(i0 + vec2(1.0, 1.0), r2.z, lower.y);
  gl_FragColor = vec4(mix(mix(a, b, f.x), mix(c, d, f.x), f.y), 1.0);
}
)";

// tex_scale keeps the sphere inside the picture when frame rows carry padding.
const char* const kPanoramicVertex = R"(
attribute vec4 a_position;
attribute vec2 a_tex_coord_in;
uniform int snap_mode;
uniform mat4 m_projection;
uniform vec2 tex_scale;
varying vec2 v_tex_coord_out;
void main() {
  gl_Position = m_projection * a_position;
  vec2 tc = snap_mode == 1 ? a_tex_coord_in : vec2(a_tex_coord_in.x, 1.0 - a_tex_coord_in.y);
  v_tex_coord_out = tc * tex_scale;
}
)";

// The colour conversion alone, for the sphere and for the flat picture without filters. tex_max
// stops bilinear filtering at the last picture texel, so the padding next to it never bleeds into
// the seam or the edge; without padding, clamping to the edge does the same and the program leaves
// CLAMP_TO_PICTURE out. The program puts YUV_OFFSET and YUV2RGB in front as constants of one colour
// range: on llvmpipe every uniform read costs per block of pixels, and these drawings cover the
// whole view. highp: llvmpipe does mediump arithmetic at lower precision, which is both slower
// there and a level off now and then.
const char* const kNv12ConstantsFragment = R"(
precision highp float;
varying vec2 v_tex_coord_out;
uniform sampler2D u_texture_y;
uniform sampler2D u_texture_u;
uniform sampler2D u_texture_v;
uniform vec2 tex_max;
void main() {
#ifdef CLAMP_TO_PICTURE
  vec2 tc = min(v_tex_coord_out, tex_max);
#else
  vec2 tc = v_tex_coord_out;
#endif
  vec3 yuv = vec3(texture2D(u_texture_y, tc).r, texture2D(u_texture_u, tc).rg);
  gl_FragColor = vec4((yuv - YUV_OFFSET) * YUV2RGB, 1.0);
}
)";

// Turns the quad by three Euler angles (degrees): row vector times x, y and z rotations.
const char* const kRotateVertex = R"(
attribute vec4 a_position;
attribute vec2 a_tex_coord_in;
uniform highp float xAngle;
uniform highp float yAngle;
uniform highp float zAngle;
varying vec2 v_tex_coord_out;
void main() {
  v_tex_coord_out = a_tex_coord_in;
  float a = radians(xAngle);
  float b = radians(yAngle);
  float c = radians(zAngle);
  mat4 x_rotate = mat4(1.0);
  x_rotate[1][1] = cos(a);
  x_rotate[1][2] = -sin(a);
  x_rotate[2][1] = sin(a);
  x_rotate[2][2] = cos(a);
  mat4 y_rotate = mat4(1.0);
  y_rotate[0][0] = cos(b);
  y_rotate[2][0] = sin(b);
  y_rotate[0][2] = -sin(b);
  y_rotate[2][2] = cos(b);
  mat4 z_rotate = mat4(1.0);
  z_rotate[0][0] = cos(c);
  z_rotate[0][1] = sin(c);
  z_rotate[1][0] = -sin(c);
  z_rotate[1][1] = cos(c);
  gl_Position = a_position * x_rotate * y_rotate * z_rotate;
}
)";

const char* const kNightVertex = R"(
attribute vec4 a_position;
attribute vec2 a_tex_coord_in;
varying vec2 v_tex_coord_out;
void main() {
  gl_Position = a_position;
  v_tex_coord_out = a_tex_coord_in;
}
)";

// Pulls colours toward a scaled luma: colour ratio 1 keeps them, 0 gives grey at lum_ratio x luma.
const char* const kNightFragment = R"(
precision mediump float;
varying vec2 v_tex_coord_out;
uniform sampler2D u_texture;
uniform float lum_ratio;
uniform float color_ratio;
void main() {
  vec3 rgb = texture2D(u_texture, v_tex_coord_out).rgb;
  float y = dot(rgb, vec3(0.299, 0.587, 0.114));
  rgb = mix(rgb, vec3(y) * lum_ratio, 1.0 - color_ratio);
  gl_FragColor = vec4(rgb, 1.0);
}
)";

const char* const kNeighbourhoodBlurFragment = R"(
precision mediump float;
varying vec2 v_tex_coord_out;
varying vec2 left_top;
varying vec2 right_bottom;
uniform sampler2D u_texture;
uniform int width;
void main() {
  vec3 rgb = texture2D(u_texture, v_tex_coord_out).rgb;
  float u = v_tex_coord_out.x;
  float v = v_tex_coord_out.y;
  vec3 sum = texture2D(u_texture, vec2(left_top.x, left_top.y)).rgb +
             texture2D(u_texture, vec2(left_top.x, v)).rgb +
             texture2D(u_texture, vec2(left_top.x, right_bottom.y)).rgb +
             texture2D(u_texture, vec2(u, left_top.y)).rgb +
             texture2D(u_texture, vec2(right_bottom.x, left_top.y)).rgb +
             texture2D(u_texture, vec2(right_bottom.x, v)).rgb +
             texture2D(u_texture, vec2(right_bottom.x, right_bottom.y)).rgb +
             texture2D(u_texture, vec2(u, right_bottom.y)).rgb;
  float half_width = float(width / 2);
  if (gl_FragCoord.x <= half_width) {
    rgb = (sum + 8.0 * rgb) / 16.0;
  }
  if (gl_FragCoord.x == half_width) {
    rgb = vec3(1.0, 0.0, 0.0);
  }
  gl_FragColor = vec4(rgb, 1.0);
}
)";

// Unsharp mask: adds a share of the luma difference between source and blur, left of the divider.
const char* const kEnhanceFragment = R"(
precision mediump float;
varying vec2 v_tex_coord_out;
uniform sampler2D u_texture;
uniform sampler2D src_texture;
uniform int width;
uniform int enhance_enable;
uniform int lineColor;
const vec4 convertVector = vec4(0.257, 0.504, 0.098, 0.06275);
void main() {
  vec4 rgb = vec4(texture2D(u_texture, v_tex_coord_out).rgb, 1.0);
  vec4 rgbs = vec4(texture2D(src_texture, v_tex_coord_out).rgb, 1.0);
  float mid = float(width);
  if (enhance_enable == 1 && gl_FragCoord.x <= mid) {
    float diff = dot(rgbs, convertVector) - dot(rgb, convertVector);
    rgbs = rgbs + smoothstep(0.0, 0.02, abs(diff)) * diff * 0.3;
    rgbs = rgbs * 0.98;
  }
  if (gl_FragCoord.x >= mid && gl_FragCoord.x < mid + 1.0) {
    if (lineColor == 1) {
      rgbs.rgb = mix(rgbs.rgb, vec3(0.9882, 0.3843, 0.2118), 0.8);
    } else {
      rgbs = mix(rgbs, vec4(0.0, 0.8275, 0.9255, 0.0), 0.7);
    }
  }
  gl_FragColor = vec4(rgbs.rgb, 1.0);
}
)";

}  // namespace gltext
