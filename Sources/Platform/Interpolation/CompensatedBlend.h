#pragma once

#include <cstddef>
#include <cstdint>

// The drawing step of the flow interpolator: a picture between two BGRA pictures is drawn in square
// blocks, each taking its pixels from a motion-shifted window of both pictures (bilinear at a
// sixteenth of a pixel) and mixing the two by a weight. Pure functions, thread-safe.
namespace orvina::platform::interpolation {

// Side in pixels of the blocks that share one motion vector.
inline constexpr int kBlockSide = 4;
// Steps per pixel of a motion vector's fraction.
inline constexpr int kSubpixelSteps = 16;
// The whole of a mixing weight: the first picture's weight is out of this.
inline constexpr int kWeightScale = 256;

// Where one block takes its pixels from in one picture: the window's top-left BGRA pixel, the
// distance between the picture's rows, and the fraction (0 ... kSubpixelSteps - 1 in each direction)
// of the position between that pixel and its right and lower neighbours.
struct BlockWindow {
  const std::uint8_t* topLeft = nullptr;
  std::size_t bytesPerRow = 0;
  int fractionX = 0;
  int fractionY = 0;
};

// One block of the picture being drawn.
struct BlockSources {
  BlockWindow first;
  BlockWindow second;
  // The first picture's share, 0 ... kWeightScale; the second has the rest.
  int firstWeight = kWeightScale / 2;
};

// Draws a kBlockSide x kBlockSide block of BGRA pixels at `destination`. Reads a window of
// (kBlockSide + 1) x (kBlockSide + 1) pixels from each top-left pointer on, all of which must lie in
// their picture. Uses the processor's vector instructions where the build has them.
void blendBlock(const BlockSources& sources, std::uint8_t* destination, std::size_t destinationBytesPerRow);

// The same in plain C++, bit for bit: the rule the vector path follows, and the path of other
// processors.
void blendBlockPortable(const BlockSources& sources, std::uint8_t* destination, std::size_t destinationBytesPerRow);

}  // namespace orvina::platform::interpolation
