// Numbers of the drawing layer: sphere mesh, panoramic view state, sharpening and blur defaults.
#pragma once

namespace gldraw {

// Sphere mesh: a unit sphere in 3-degree steps.
constexpr int kSphereLatitudeSteps = 60;    // rows from the south pole to the north pole
constexpr int kSphereLongitudeSteps = 120;  // columns around the y axis
constexpr int kSphereVertexCount = 43560;   // 60 x 121 quads of 6 vertices, non-indexed triangles
constexpr int kQuadVertexCount = 4;         // flat quad: 4 vertices of x, y, z, u, v
constexpr int kQuadIndexCount = 6;          // two triangles of unsigned-byte indices
constexpr int kQuadStrideBytes = 20;        // bytes per interleaved quad vertex

// Panoramic view state.
constexpr float kInitialZoom = 1.7f;         // vertical field of view is 90 degrees / zoom
constexpr float kMaxZoom = 1.7f;             // pinch clamp, upper
constexpr float kMinZoom = 0.975f;           // pinch clamp, lower
constexpr float kEaseDownAbove = 1.6f;       // while pinching, zoom above this shrinks 1 % per draw
constexpr float kEaseUpBelow = 1.086f;       // while pinching, zoom below this grows 1 % per draw
constexpr double kEaseDownFactor = 0.99;
constexpr double kEaseUpFactor = 1.01;
constexpr double kPanRadiansPerPoint = 0.005;  // before division by the zoom
constexpr double kBaseFieldOfViewDegrees = 90.0;
constexpr float kEyeOffset = -0.7f;          // the eye sits 0.7 from the sphere's centre
constexpr float kNearPlane = 0.1f;
constexpr float kFarPlane = 2.4f;
constexpr double kReleaseDecay = 0.9;        // vertical release velocity per draw
constexpr double kReleaseScale = 0.01;       // release velocity to pan points
constexpr double kReleaseStop = 0.1;         // |0.01 x velocity| below this ends the release

// Sharpening (NV12 enhance program and the RGBA enhance pass).
constexpr float kEnhanceWidthRatioOff = 1.1f;  // a divider past the right edge: whole frame sharpened
constexpr float kInitialEnhanceRatio = 2.0f;   // sharpening strength
constexpr double kEnhanceBlurSigma = 2.0;      // Gaussian sigma of the RGBA enhance pass

// Gaussian blur.
constexpr int kMaxVaryingOffsetPairs = 7;  // offset pairs passed in varyings; more are computed per fragment

}  // namespace gldraw
