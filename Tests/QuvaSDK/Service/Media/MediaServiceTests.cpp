#include "QuvaSDK/Service/Media/MediaService.h"

#include "Platform/Interpolation/SystemFrameInterpolation.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quva {
namespace {

using quva::testing::expectQuvaError;

constexpr auto kInvalid = QuvaErrorCode::invalidConfiguration;
constexpr const char* kNoAligned = "No aligned video size is available within the size limits";

// Answers every size it is asked about, and counts the questions.
class AlwaysInterpolating final : public orvina::platform::FrameInterpolationPlatform {
 public:
  bool isSupported() const override { return true; }
  std::optional<orvina::platform::FrameInterpolationConfiguration> makeConfiguration(std::int32_t width,
                                                                                     std::int32_t height,
                                                                                     int) const override {
    ++configurationRequests;
    return orvina::platform::FrameInterpolationConfiguration{width, height, {}, orvina::platform::PixelFormat::bgra};
  }
  std::unique_ptr<orvina::platform::FrameInterpolationSession> startSession(
      const orvina::platform::FrameInterpolationConfiguration&) override {
    return nullptr;
  }
  mutable int configurationRequests = 0;
};

const MediaService service(RealtimeModel::q2_1);

TEST(MediaServiceTest, ResolvesLocalSourceSizes) {
  struct Case {
    const char* name;
    RealtimeMediaSource source;
    RealtimeSize size;
    RealtimeSize expected;
  };
  const Case cases[] = {
      {"supported camera size", RealtimeMediaSource::camera, {1920, 1080}, {1920, 1080}},
      {"portrait camera size", RealtimeMediaSource::camera, {1152, 1536}, {1152, 1536}},
      {"external size within the limits", RealtimeMediaSource::external, {1280, 720}, {1280, 720}},
      {"large external scaled down with its aspect", RealtimeMediaSource::external, {4000, 3000}, {1664, 1248}},
      {"small image raised to the minimum", RealtimeMediaSource::image, {100, 100}, {448, 448}},
      {"coprime sides aligned separately", RealtimeMediaSource::external, {1919, 1079}, {1916, 1076}},
      {"huge coprime sides fall back to the block grid", RealtimeMediaSource::video,
       {2147483649.0, 2147483647.0}, {1448, 1448}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service.resolveMediaSize(c.size, c.source), c.expected);
  }
}

TEST(MediaServiceTest, RefusesUnsupportedCameraAndNonIntegralSizes) {
  expectQuvaError([] { service.resolveMediaSize({1280, 720}, RealtimeMediaSource::camera); }, kInvalid,
                  "Model q2.1 does not support camera resolution 1280×720. Supported resolutions: 1920×1080, "
                  "1080×1920, 1408×1408, 1152×1536, 1536×1152");
  const double inf = std::numeric_limits<double>::infinity();
  for (const RealtimeSize size : {RealtimeSize{1920.5, 1080}, RealtimeSize{0, 1080}, RealtimeSize{1920, -4},
                                  RealtimeSize{inf, 1080}, RealtimeSize{std::nan(""), 1080},
                                  RealtimeSize{9223372036854775808.0, 2}}) {
    expectQuvaError([&] { service.resolveMediaSize(size, RealtimeMediaSource::external); }, kInvalid,
                    "Media dimensions must be positive integers");
  }
}

TEST(MediaServiceTest, PixelCountsBeyondSixtyFourBitsFailInsteadOfWrapping) {
  // 2^62 x 4 would wrap to 0 pixels and divide by zero.
  expectQuvaError([] { service.resolveMediaSize({4611686018427387904.0, 4}, RealtimeMediaSource::external); },
                  kInvalid, kNoAligned);
  expectQuvaError([] { service.resolveMediaSize({4294967296.0, 4294967296.0}, RealtimeMediaSource::image); },
                  kInvalid, kNoAligned);
}

TEST(MediaServiceTest, AlignedSizeWithoutLimitsFailsWhenNothingAlignedFits) {
  EXPECT_EQ(MediaService::alignedSize(6, 10, 1.0, 4, std::nullopt), (RealtimeSize{4, 8}));
  expectQuvaError([] { MediaService::alignedSize(3, 100, 1.0, 4, std::nullopt); }, kInvalid, kNoAligned);
  expectQuvaError([] { MediaService::alignedSize(1, 1, 1e300, 4, std::nullopt); }, kInvalid, kNoAligned);
}

TEST(MediaServiceTest, GenerationSizeIsTheNearestAspect) {
  struct Case {
    RealtimeSize size;
    RealtimeSize expected;
  };
  const Case cases[] = {{{1280, 720}, {1920, 1080}},
                        {{720, 1280}, {1080, 1920}},
                        {{1000, 1000}, {1408, 1408}},
                        {{900, 1200}, {1152, 1536}},
                        {{1200, 900}, {1536, 1152}},
                        {{0.5, 0.5}, {1408, 1408}}};
  for (const auto& c : cases) EXPECT_EQ(service.resolveGenerationSize(c.size), c.expected);
  expectQuvaError([] { service.resolveGenerationSize({0, 100}); }, kInvalid, "Media dimensions must be positive");
  expectQuvaError([] { service.resolveGenerationSize({100, std::numeric_limits<double>::infinity()}); }, kInvalid,
                  "Media dimensions must be positive");
}

TEST(MediaServiceTest, TargetSizeFitsBoundsAndTheInterpolationCap) {
  struct Case {
    const char* name;
    RealtimeSize size;
    RealtimeSize bounds;
    bool interpolation;
    RealtimeSize expected;
  };
  const Case cases[] = {
      {"scaled into bounds", {1920, 1080}, {1280, 1280}, false, {1280, 720}},
      {"interpolation caps the pixels", {1920, 1080}, {1920, 1080}, true, {1216, 684}},
      {"never enlarged", {640, 360}, {1920, 1920}, false, {640, 360}},
      {"coprime sides aligned separately", {1919, 1079}, {4000, 4000}, false, {1916, 1076}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service.resolveTargetSize(c.size, c.bounds, c.interpolation), c.expected);
  }
  const char* invalidArguments =
      "Source dimensions must be positive integers and target bounds must be positive and finite";
  expectQuvaError([] { service.resolveTargetSize({1920.5, 1080}, {100, 100}, false); }, kInvalid, invalidArguments);
  expectQuvaError([] { service.resolveTargetSize({1920, 1080}, {0, 100}, false); }, kInvalid, invalidArguments);
  expectQuvaError([] { service.resolveTargetSize({1920, 1080}, {std::numeric_limits<double>::infinity(), 100}, false); },
                  kInvalid, invalidArguments);
  expectQuvaError([] { service.resolveTargetSize({1920, 1080}, {3, 3}, false); }, kInvalid, kNoAligned);
}

TEST(MediaServiceTest, InterpolationSizeCheck) {
  EXPECT_TRUE(MediaService::supportsFrameInterpolationSize({1200, 750}));
  EXPECT_FALSE(MediaService::supportsFrameInterpolationSize({1280, 720.5}));
  EXPECT_FALSE(MediaService::supportsFrameInterpolationSize({1920, 1080}));
  EXPECT_FALSE(MediaService::supportsFrameInterpolationSize({4294967296.0, 4294967296.0}));

  // This machine interpolates the sizes within the limit that its interpolator serves; a platform is
  // asked only about sizes that pass the limit; without a platform no size is interpolated.
  const MediaService machine(RealtimeModel::q2_1,
                             FrameInterpolationSupport(orvina::platform::systemFrameInterpolationPlatform()));
  EXPECT_TRUE(machine.supportsFrameInterpolation({1200, 750}));
  EXPECT_TRUE(machine.supportsFrameInterpolation({1216, 684}));
  EXPECT_FALSE(machine.supportsFrameInterpolation({48, 48}));
  EXPECT_FALSE(service.supportsFrameInterpolation({1200, 750}));
  auto platform = std::make_shared<AlwaysInterpolating>();
  const MediaService interpolating(RealtimeModel::q2_1, FrameInterpolationSupport(platform));
  EXPECT_TRUE(interpolating.supportsFrameInterpolation({1200, 750}));
  EXPECT_FALSE(interpolating.supportsFrameInterpolation({1920, 1080}));
  EXPECT_EQ(platform->configurationRequests, 1);
}

TEST(MediaServiceTest, SourceWireValuesRoundTrip) {
  for (const auto source : kAllRealtimeMediaSources) {
    EXPECT_EQ(realtimeMediaSourceFromRawValue(rawValue(source)), source);
  }
  EXPECT_EQ(rawValue(RealtimeMediaSource::external), "external");
  EXPECT_FALSE(realtimeMediaSourceFromRawValue("Camera"));
}

}  // namespace
}  // namespace quva
