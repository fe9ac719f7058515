#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <memory>

namespace orvina::platform::interpolation {

// Makes the picture at a phase between two BGRA pictures of one size, from dense optical flow.
//
// How it works: each picture is reduced to grey at a quarter of its size (one value per 4x4 block;
// the newer picture's reduction is kept for the next pair, whose older picture it is), and the flow
// each way is measured there with OpenCV's DIS at its fastest preset, the backward one starting from
// the forward one reversed. Each block's motion is taken as linear: the two flows at the block
// combined, or, where they disagree (one of them locked onto a wrong repeat of a regular texture, or
// the block is at an occlusion), the one under which the block's surroundings match better in both
// pictures. The flows' consistency where that motion lands tells whether both pictures show the
// content: content one of them does not show (covered or uncovered between them) is taken from the
// other. The block is then drawn from both pictures, shifted along its motion with bilinear sampling,
// and mixed by those weights (CompensatedBlend).
//
// One caller at a time (a session's worker). Owns all its working memory, sized at construction;
// only OpenCV's flow measurement takes scratch memory of its own inside each call.
class FlowInterpolator {
 public:
  // The sizes it serves: smaller pictures leave the flow too few blocks to measure.
  static constexpr std::int32_t kMinimumSide = 64;
  static constexpr std::int32_t kMaximumSide = 4096;
  static bool canServe(std::int32_t width, std::int32_t height);

  // Throws PlatformError when the size cannot be served or the flow cannot be set up.
  FlowInterpolator(std::int32_t width, std::int32_t height);
  ~FlowInterpolator();
  FlowInterpolator(const FlowInterpolator&) = delete;
  FlowInterpolator& operator=(const FlowInterpolator&) = delete;

  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  // Whether `picture` can be a source: BGRA of this size whose rows do not overlap.
  bool accepts(const PixelBuffer& picture) const noexcept;

  // Draws into `destination` (BGRA of this size) the picture at `phase` between `previous` (0) and
  // `current` (1). Throws PlatformError when a picture is not accepted or the flow fails; the
  // destination's pixels are then unspecified.
  void interpolate(const PixelBuffer& previous, const PixelBuffer& current, double phase,
                   MutablePlaneView destination);

 private:
  struct Work;
  const std::int32_t width_;
  const std::int32_t height_;
  std::unique_ptr<Work> work_;
};

}  // namespace orvina::platform::interpolation
