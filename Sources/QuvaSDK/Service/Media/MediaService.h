#pragma once

#include "QuvaSDK/Foundation/Media/FrameInterpolationSupport.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quva {

// Where a local video size comes from.
enum class RealtimeMediaSource { camera, external, video, image };
inline constexpr std::array<RealtimeMediaSource, 4> kAllRealtimeMediaSources = {
    RealtimeMediaSource::camera, RealtimeMediaSource::external, RealtimeMediaSource::video, RealtimeMediaSource::image};
std::string_view rawValue(RealtimeMediaSource source);
std::optional<RealtimeMediaSource> realtimeMediaSourceFromRawValue(std::string_view text);

// The size rules of one realtime model. Pure computations on their arguments: any thread.
class MediaServicing {
 public:
  virtual ~MediaServicing() = default;

  virtual RealtimeModel model() const = 0;
  // The size a local source is sent at. Throws QuvaError "INVALID_CONFIGURATION".
  virtual RealtimeSize resolveMediaSize(RealtimeSize size, RealtimeMediaSource source) const = 0;
  // The model's generation size whose aspect ratio is nearest to `size`'s. Throws "INVALID_CONFIGURATION".
  RealtimeSize resolveGenerationSize(RealtimeSize size) const;
  // The downlink target size for a source within bounds, never enlarged. Throws "INVALID_CONFIGURATION".
  virtual RealtimeSize resolveTargetSize(RealtimeSize size, RealtimeSize maximumSize,
                                         bool frameInterpolationEnabled) const = 0;
  virtual bool supportsFrameInterpolation(RealtimeSize size) const = 0;
};

// The one MediaServicing. Thread-safe: its fields never change.
class MediaService final : public MediaServicing {
 public:
  // Without a frame interpolation platform: no size supports interpolation.
  explicit MediaService(RealtimeModel model);
  MediaService(RealtimeModel model, FrameInterpolationSupport interpolation);

  RealtimeModel model() const override { return model_; }
  RealtimeSize resolveMediaSize(RealtimeSize size, RealtimeMediaSource source) const override;
  RealtimeSize resolveTargetSize(RealtimeSize size, RealtimeSize maximumSize,
                                 bool frameInterpolationEnabled) const override;
  bool supportsFrameInterpolation(RealtimeSize size) const override;

  // True when both dimensions are integral and the picture has at most 900000 pixels.
  static bool supportsFrameInterpolationSize(RealtimeSize size);

  // The alignment steps of resolveMediaSize: an aligned size near `scale` times width x height, within
  // the pixel limits when given. Throw "INVALID_CONFIGURATION" when none exists.
  struct PixelLimits {
    std::int64_t minimum;
    std::int64_t maximum;
  };
  static RealtimeSize alignedSize(std::int64_t width, std::int64_t height, double scale, std::int64_t alignment,
                                  std::optional<PixelLimits> pixelLimits);
  static RealtimeSize boundedAlignedSize(double width, double height, std::int64_t alignment, PixelLimits pixelLimits);

 private:
  RealtimeModel model_;
  FrameInterpolationSupport interpolation_;
};

}  // namespace quva
