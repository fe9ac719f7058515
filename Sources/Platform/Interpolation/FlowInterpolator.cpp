#include "Platform/Interpolation/FlowInterpolator.h"

#include "Platform/Errors/PlatformError.h"
#include "Platform/Interpolation/CompensatedBlend.h"

#include <libyuv/convert_from_argb.h>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvina::platform::interpolation {

namespace {

constexpr const char* kDomain = "FrameInterpolation";
constexpr int kBytesPerPixel = 4;
// Whole pixels of a motion are its steps shifted by 4, the fraction their low 4 bits; a whole block's
// mean is its sum shifted by 4.
static_assert(kSubpixelSteps == 16 && kBlockSide * kBlockSide == 16);

// The flow is measured on the quarter picture down to the first level of DIS's pyramid: one vector
// per 8x8 pixels of the picture, spread over the blocks by DIS's own bilinear upscaling. The level
// below costs three times as much for little gain in the blocks' motion.
constexpr int kFlowFinestScale = 1;
// The backward flow starts from the forward one reversed, close to where it ends: a third of the
// preset's search steps reach it (the pictures come out within a fifth of a dB, for some 4%
// less work a frame).
constexpr int kBackwardDescentIterations = 4;
// Squared disagreement of the two flows (in blocks) at which content counts as half seen.
constexpr float kDisagreementScale = 1.0f;
// Squared distance (in blocks) within which the two flows at a block count as the same motion.
constexpr float kFlowAgreement = 1.0f;

// A block's motion to each picture in sub-pixel steps, and the previous picture's share.
struct BlockMotion {
  std::int32_t previousX = 0;
  std::int32_t previousY = 0;
  std::int32_t currentX = 0;
  std::int32_t currentY = 0;
  int previousWeight = kWeightScale / 2;
};

// A block's window copied at a picture's edge: (kBlockSide + 1) rows of (kBlockSide + 1) pixels, and
// room for the vector path's reads of 16 bytes from each pixel on.
constexpr int kEdgeRowBytes = 32;
using EdgeWindow = std::array<std::uint8_t, (kBlockSide + 1) * kEdgeRowBytes>;

[[noreturn]] void fail(std::int64_t code, std::string description) {
  throw PlatformError(kDomain, code, std::move(description));
}

void keepOpenCvOnTheCallersThread() {
  // OpenCV would spread every call over a pool of threads of its own; the cost of a frame stays on
  // the caller's thread instead, where it is measured and accounted for.
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(1); });
}

// `value` within low ... high; low for a value that is not a number, so that conversions to integers
// stay defined whatever the flow holds.
inline float bounded(float value, float low, float high) {
  const float atLeastLow = low < value ? value : low;
  return atLeastLow < high ? atLeastLow : high;
}

// A motion in pixels as sub-pixel steps, bounded well inside 32 bits.
std::int32_t toSteps(float pixels) {
  constexpr float kLimit = float(2 * FlowInterpolator::kMaximumSide * kSubpixelSteps);
  const float steps = bounded(pixels * float(kSubpixelSteps), -kLimit, kLimit);
  return std::int32_t(steps >= 0 ? steps + 0.5f : steps - 0.5f);
}

}  // namespace

// The working memory of one size: the grey pictures, the flows, their disagreement and the blocks'
// motion.
struct FlowInterpolator::Work {
  Work(std::int32_t width, std::int32_t height)
      : gridWidth((width + kBlockSide - 1) / kBlockSide),
        gridHeight((height + kBlockSide - 1) / kBlockSide),
        previousDisagreement(std::size_t(gridWidth) * std::size_t(gridHeight)),
        currentDisagreement(previousDisagreement.size()),
        motions(previousDisagreement.size()),
        luma(std::size_t(width) * kBlockSide),
        columnSums(std::size_t(width)) {
    for (auto* flow : {&forwardFlow, &backwardFlow}) {
      *flow = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
      (*flow)->setFinestScale(kFlowFinestScale);
    }
    backwardFlow->setGradientDescentIterations(kBackwardDescentIterations);
    for (auto& picture : grey) picture.create(gridHeight, gridWidth, CV_8UC1);
  }

  const int gridWidth;
  const int gridHeight;
  // One measurement per direction, each always called the same way: DIS keeps buffers between calls,
  // and one call with a first guess after one without (or the other way round) reads what the other
  // left there (OpenCV 4.6), which would make a picture depend on the pictures before it.
  cv::Ptr<cv::DISOpticalFlow> forwardFlow;
  cv::Ptr<cv::DISOpticalFlow> backwardFlow;
  cv::Mat grey[2];
  // The picture whose grey is grey[reducedIndex]: the current one of the last pair.
  std::optional<PixelBuffer> reduced;
  int reducedIndex = 0;
  // From the previous picture to the current one, and back; in blocks.
  cv::Mat forward;
  cv::Mat backward;
  std::vector<float> previousDisagreement;
  std::vector<float> currentDisagreement;
  std::vector<BlockMotion> motions;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint16_t> columnSums;
  EdgeWindow edgeWindows[2] = {};

  // The steps of one picture, in order.
  void measureFlows(int previousIndex, int currentIndex);
  void findDisagreement();
  void planBlocks(float t, int previousIndex, int currentIndex);
  void draw(const PlaneView& older, const PlaneView& newer, MutablePlaneView destination);
};

bool FlowInterpolator::canServe(std::int32_t width, std::int32_t height) {
  return width >= kMinimumSide && height >= kMinimumSide && width <= kMaximumSide && height <= kMaximumSide;
}

FlowInterpolator::FlowInterpolator(std::int32_t width, std::int32_t height) : width_(width), height_(height) {
  if (!canServe(width, height)) {
    fail(EINVAL, "Frame interpolation does not serve " + std::to_string(width) + "x" + std::to_string(height) +
                     " pictures");
  }
  keepOpenCvOnTheCallersThread();
  try {
    work_ = std::make_unique<Work>(width, height);
  } catch (const cv::Exception& error) {
    fail(error.code, error.what());
  }
}

FlowInterpolator::~FlowInterpolator() = default;

bool FlowInterpolator::accepts(const PixelBuffer& picture) const noexcept {
  const auto bytesPerRow = picture.plane(0).bytesPerRow;
  return picture.format() == PixelFormat::bgra && picture.width() == width_ && picture.height() == height_ &&
         bytesPerRow >= std::int64_t(width_) * kBytesPerPixel && bytesPerRow <= std::numeric_limits<int>::max();
}

namespace {

// The grey of `picture` with one value per block: the mean full-range luma of the block's pixels.
// `luma` holds a row of blocks' luma, `columnSums` its columns summed.
void reduce(const PixelBuffer& picture, cv::Mat& grey, std::vector<std::uint8_t>& luma,
            std::vector<std::uint16_t>& columnSums) {
  const PlaneView plane = picture.plane(0);
  const int width = plane.width;
  for (int gridY = 0; gridY < grey.rows; ++gridY) {
    const int top = gridY * kBlockSide;
    const int rows = std::min(plane.height - top, kBlockSide);
    if (libyuv::ARGBToJ400(plane.data + std::int64_t(top) * plane.bytesPerRow, int(plane.bytesPerRow), luma.data(),
                           width, width, rows) != 0) {
      fail(EINVAL, "Frame interpolation could not read a picture's luma");
    }
    std::copy_n(luma.begin(), width, columnSums.begin());
    for (int row = 1; row < rows; ++row) {
      const std::uint8_t* values = luma.data() + std::size_t(row) * std::size_t(width);
      std::uint16_t* sums = columnSums.data();
      for (int x = 0; x < width; ++x) sums[x] = std::uint16_t(sums[x] + values[x]);
    }
    auto* out = grey.ptr<std::uint8_t>(gridY);
    const std::uint16_t* sums = columnSums.data();
    const int wholeBlocks = width / kBlockSide;
    if (rows == kBlockSide) {
      for (int gridX = 0; gridX < wholeBlocks; ++gridX, sums += kBlockSide) {
        out[gridX] = std::uint8_t((sums[0] + sums[1] + sums[2] + sums[3] + 8) >> 4);
      }
    }
    // Blocks cut by the picture's edges: the mean of the pixels they have.
    for (int gridX = rows == kBlockSide ? wholeBlocks : 0; gridX < grey.cols; ++gridX) {
      const int left = gridX * kBlockSide;
      const int right = std::min(width, left + kBlockSide);
      unsigned sum = 0;
      for (int x = left; x < right; ++x) sum += columnSums[std::size_t(x)];
      const unsigned count = unsigned(rows * (right - left));
      out[gridX] = std::uint8_t((sum + count / 2) / count);
    }
  }
}

// The blocks of a picture, addressed by position: a position between blocks goes to the nearest
// block, and one outside the grid to the nearest block at its edge.
struct BlockGrid {
  int columns;
  int rows;

  // The value of one byte per block at a position between blocks, bilinear.
  float sample(const std::uint8_t* values, float x, float y) const {
    x = bounded(x, 0.f, float(columns - 1));
    y = bounded(y, 0.f, float(rows - 1));
    const int left = std::min(int(x), columns - 2), top = std::min(int(y), rows - 2);
    const float right = x - float(left), down = y - float(top);
    const std::uint8_t* upper = values + std::size_t(top) * std::size_t(columns) + std::size_t(left);
    const std::uint8_t* lower = upper + columns;
    return (float(upper[0]) * (1 - right) + float(upper[1]) * right) * (1 - down) +
           (float(lower[0]) * (1 - right) + float(lower[1]) * right) * down;
  }

  std::size_t nearest(float x, float y) const {
    // Within the grid first: the conversion then rounds to the nearest block.
    const int column = int(bounded(x, 0.f, float(columns - 1)) + 0.5f);
    const int row = int(bounded(y, 0.f, float(rows - 1)) + 0.5f);
    return std::size_t(row) * std::size_t(columns) + std::size_t(column);
  }
};

// The window of `edge` below, for a window that reaches past the picture at (x, y).
BlockWindow copiedAtTheEdge(const PlaneView& plane, int x, int y, int fractionX, int fractionY, EdgeWindow& edge) {
  for (int row = 0; row <= kBlockSide; ++row) {
    const std::int64_t sourceRow = std::clamp(y + row, 0, plane.height - 1);
    const std::uint8_t* source = plane.data + sourceRow * plane.bytesPerRow;
    for (int column = 0; column <= kBlockSide; ++column) {
      std::memcpy(&edge[std::size_t(row * kEdgeRowBytes + column * kBytesPerPixel)],
                  source + std::clamp(x + column, 0, plane.width - 1) * kBytesPerPixel, kBytesPerPixel);
    }
  }
  return {edge.data(), std::size_t(kEdgeRowBytes), fractionX, fractionY};
}

// A block's window in `plane`: the block at (left, top) moved by a motion in sub-pixel steps. Where
// the window of (kBlockSide + 1) pixels a side reaches past the picture, it is copied into `edge`
// with every coordinate clamped to the picture, which samples as if the edge pixels went on.
inline BlockWindow windowOf(const PlaneView& plane, int left, int top, std::int32_t motionX, std::int32_t motionY,
                            EdgeWindow& edge) {
  // Whole pixels by an arithmetic shift (rounding down), the fraction by the low bits.
  const int x = left + (motionX >> 4), y = top + (motionY >> 4);
  const int fractionX = motionX & (kSubpixelSteps - 1), fractionY = motionY & (kSubpixelSteps - 1);
  if (x < 0 || y < 0 || x + kBlockSide >= plane.width || y + kBlockSide >= plane.height) {
    return copiedAtTheEdge(plane, x, y, fractionX, fractionY, edge);
  }
  return {plane.data + std::int64_t(y) * plane.bytesPerRow + x * kBytesPerPixel, std::size_t(plane.bytesPerRow),
          fractionX, fractionY};
}

}  // namespace

void FlowInterpolator::interpolate(const PixelBuffer& previous, const PixelBuffer& current, double phase,
                                   MutablePlaneView destination) {
  if (!accepts(previous) || !accepts(current)) fail(EINVAL, "Frame interpolation got a picture of another layout");
  if (destination.width != width_ || destination.height != height_ || destination.bytesPerSample != kBytesPerPixel ||
      destination.bytesPerRow < std::int64_t(width_) * kBytesPerPixel) {
    fail(EINVAL, "Frame interpolation got a destination of another layout");
  }
  Work& work = *work_;
  const float t = std::isnan(phase) ? 0.5f : float(std::clamp(phase, 0.0, 1.0));

  // The older picture is usually the newer one of the last pair, whose grey is kept.
  const bool reducedIsPrevious = work.reduced && work.reduced->sharesPixelsWith(previous) &&
                                 work.reduced->plane(0).data == previous.plane(0).data;
  const int previousIndex = work.reducedIndex;
  const int currentIndex = 1 - previousIndex;
  work.reduced.reset();
  if (!reducedIsPrevious) reduce(previous, work.grey[previousIndex], work.luma, work.columnSums);
  reduce(current, work.grey[currentIndex], work.luma, work.columnSums);
  work.measureFlows(previousIndex, currentIndex);
  work.reduced = current;
  work.reducedIndex = currentIndex;

  work.findDisagreement();
  work.planBlocks(t, previousIndex, currentIndex);
  work.draw(previous.plane(0), current.plane(0), destination);
}

void FlowInterpolator::Work::measureFlows(int previousIndex, int currentIndex) {
  try {
    // The forward flow starts from no motion (an empty output), the backward one from the forward
    // one reversed (a given flow is DIS's first guess).
    forward.release();
    forwardFlow->calc(grey[previousIndex], grey[currentIndex], forward);
    cv::multiply(forward, cv::Scalar::all(-1.0), backward);
    backwardFlow->calc(grey[currentIndex], grey[previousIndex], backward);
  } catch (const cv::Exception& error) {
    fail(error.code, error.what());
  }
  if (!forward.isContinuous() || !backward.isContinuous()) fail(EINVAL, "Optical flow is not contiguous");
}

// How far each picture's flow disagrees with the other's where it lands: content of the previous
// picture that the current one does not show (and the reverse) disagrees.
void FlowInterpolator::Work::findDisagreement() {
  const BlockGrid grid{gridWidth, gridHeight};
  const float* forwardFlow = forward.ptr<float>();
  const float* backwardFlow = backward.ptr<float>();
  for (int y = 0; y < gridHeight; ++y) {
    for (int x = 0; x < gridWidth; ++x) {
      const std::size_t at = std::size_t(y) * std::size_t(gridWidth) + std::size_t(x);
      const float forwardX = forwardFlow[2 * at], forwardY = forwardFlow[2 * at + 1];
      const float backwardX = backwardFlow[2 * at], backwardY = backwardFlow[2 * at + 1];
      const std::size_t there = grid.nearest(float(x) + forwardX, float(y) + forwardY);
      const float returnX = forwardX + backwardFlow[2 * there], returnY = forwardY + backwardFlow[2 * there + 1];
      previousDisagreement[at] = returnX * returnX + returnY * returnY;
      const std::size_t back = grid.nearest(float(x) + backwardX, float(y) + backwardY);
      const float againX = backwardX + forwardFlow[2 * back], againY = backwardY + forwardFlow[2 * back + 1];
      currentDisagreement[at] = againX * againX + againY * againY;
    }
  }
}

// Each block's motion between the pictures, taken as linear: from both flows at the block, the
// nearer in time weighing more (which makes the midpoint their mean); where the two disagree, one of
// them went astray (DIS can lock onto a wrong repeat of a regular texture) or the block is at an
// occlusion, and the one under which the block's surroundings match better in both pictures is
// taken. The weights: the previous picture by closeness in time, unless the current picture's content
// where the block lands there is missing from the previous one (uncovered), and the other way round.
void FlowInterpolator::Work::planBlocks(float t, int previousIndex, int currentIndex) {
  const BlockGrid grid{gridWidth, gridHeight};
  const float* forwardFlow = forward.ptr<float>();
  const float* backwardFlow = backward.ptr<float>();
  const std::uint8_t* olderGrey = grey[previousIndex].ptr<std::uint8_t>();
  const std::uint8_t* newerGrey = grey[currentIndex].ptr<std::uint8_t>();
  const auto mismatch = [&](int x, int y, float motionX, float motionY) {
    float sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const float centreX = float(x + dx), centreY = float(y + dy);
        sum += std::abs(grid.sample(olderGrey, centreX - t * motionX, centreY - t * motionY) -
                        grid.sample(newerGrey, centreX + (1 - t) * motionX, centreY + (1 - t) * motionY));
      }
    }
    return sum;
  };
  const float pixelsPerBlock = float(kBlockSide);
  const float inverseScale = 1.0f / kDisagreementScale;
  for (int y = 0; y < gridHeight; ++y) {
    for (int x = 0; x < gridWidth; ++x) {
      const std::size_t at = std::size_t(y) * std::size_t(gridWidth) + std::size_t(x);
      const float forwardX = forwardFlow[2 * at], forwardY = forwardFlow[2 * at + 1];
      const float reverseX = -backwardFlow[2 * at], reverseY = -backwardFlow[2 * at + 1];
      float motionX = (1 - t) * forwardX + t * reverseX;
      float motionY = (1 - t) * forwardY + t * reverseY;
      const float apartX = forwardX - reverseX, apartY = forwardY - reverseY;
      if (!(apartX * apartX + apartY * apartY <= kFlowAgreement)) {
        const bool forwardFits = mismatch(x, y, forwardX, forwardY) <= mismatch(x, y, reverseX, reverseY);
        motionX = forwardFits ? forwardX : reverseX;
        motionY = forwardFits ? forwardY : reverseY;
      }
      const float previousX = -t * motionX, previousY = -t * motionY;
      const float currentX = (1 - t) * motionX, currentY = (1 - t) * motionY;
      const float uncovered = currentDisagreement[grid.nearest(float(x) + currentX, float(y) + currentY)];
      const float covered = previousDisagreement[grid.nearest(float(x) + previousX, float(y) + previousY)];
      // (1 - t) / (1 + uncovered) against t / (1 + covered), as one fraction.
      const float previousShare = (1 - t) * (1 + covered * inverseScale);
      const float currentShare = t * (1 + uncovered * inverseScale);
      BlockMotion& motion = motions[at];
      motion.previousX = toSteps(previousX * pixelsPerBlock);
      motion.previousY = toSteps(previousY * pixelsPerBlock);
      motion.currentX = toSteps(currentX * pixelsPerBlock);
      motion.currentY = toSteps(currentY * pixelsPerBlock);
      motion.previousWeight = int(float(kWeightScale) * previousShare / (previousShare + currentShare) + 0.5f);
    }
  }
}

// Draws every block. A block whose window reaches past a picture's edge takes that window from a copy
// with the coordinates clamped to the edge, and a block cut by the picture's right or lower edge is
// drawn aside and its visible part copied.
void FlowInterpolator::Work::draw(const PlaneView& older, const PlaneView& newer, MutablePlaneView destination) {
  for (int gridY = 0; gridY < gridHeight; ++gridY) {
    const int top = gridY * kBlockSide;
    const int blockHeight = std::min(kBlockSide, older.height - top);
    for (int gridX = 0; gridX < gridWidth; ++gridX) {
      const int left = gridX * kBlockSide;
      const int blockWidth = std::min(kBlockSide, older.width - left);
      const BlockMotion& motion = motions[std::size_t(gridY) * std::size_t(gridWidth) + std::size_t(gridX)];
      BlockSources sources;
      sources.first = windowOf(older, left, top, motion.previousX, motion.previousY, edgeWindows[0]);
      sources.second = windowOf(newer, left, top, motion.currentX, motion.currentY, edgeWindows[1]);
      sources.firstWeight = motion.previousWeight;
      std::uint8_t* out = destination.data + std::int64_t(top) * destination.bytesPerRow + left * kBytesPerPixel;
      if (blockWidth == kBlockSide && blockHeight == kBlockSide) {
        blendBlock(sources, out, std::size_t(destination.bytesPerRow));
        continue;
      }
      std::uint8_t cut[kBlockSide * kBlockSide * kBytesPerPixel];
      blendBlock(sources, cut, kBlockSide * kBytesPerPixel);
      for (int row = 0; row < blockHeight; ++row) {
        std::memcpy(out + std::int64_t(row) * destination.bytesPerRow, cut + row * kBlockSide * kBytesPerPixel,
                    std::size_t(blockWidth) * kBytesPerPixel);
      }
    }
  }
}

}  // namespace orvina::platform::interpolation
