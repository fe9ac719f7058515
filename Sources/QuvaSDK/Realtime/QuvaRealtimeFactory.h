#pragma once

#include "Platform/Media/FrameInterpolationPlatform.h"
#include "QuvaSDK/Foundation/Runtime/QuvaRuntime.h"
#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/Permissions/PermissionAuthorizationClient.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Realtime/QuvaRealtimeComponents.h"
#include "QuvaSDK/Realtime/RealtimeConfiguration.h"
#include "QuvaSDK/Render/RemoteVideoFramePipeline.h"
#include "QuvaSDK/Service/Network/ApiServicing.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace quva {

// Builds and wires every component of one realtime manager: who listens to whom, who reports
// failures to whom with which teardown scope, the fixed timeouts and bounds, and the lifecycle
// manager's cleanup. Has no instances.
//
// Ownership: the components reach each other strongly only downwards (controllers hold the RTC
// manager, the managers hold the controllers); every listener that points back up (frame gates,
// error reports, the interaction sender) holds its target weakly, and the error manager's handler
// holds the lifecycle manager weakly. Dropping the record therefore frees the whole graph, and with
// the RTC manager the engine lease, so the next manager of the process gets the engine.
struct QuvaRealtimeFactory {
  // What make() takes from the machine; production values by default.
  struct Platform {
    // Every realtime manager of the process shares this one.
    std::shared_ptr<RtcEngineManager> engineManager;
    std::function<std::vector<CameraDevice>()> listCameraDevices;
    std::shared_ptr<orvina::platform::FrameInterpolationPlatform> frameInterpolation;
    // What the camera controller's permission manager asks.
    PermissionAuthorizationClient permissions;

    // RtcEngineManager::shared(), the machine's cameras and its device permissions, with
    // `frameInterpolation`: a program that never interpolates gives UnsupportedFrameInterpolationPlatform
    // and so neither links nor loads the machine's interpolation.
    static Platform live(std::shared_ptr<orvina::platform::FrameInterpolationPlatform> frameInterpolation);
    // The same with the machine's frame interpolation (OpenCV's optical flow). Defined apart, in the
    // library quva_sdk_realtime_live, which a program that uses it links.
    static Platform live();
  };

  QuvaRealtimeFactory() = delete;

  static constexpr auto kJoinTimeout = std::chrono::seconds(15);
  static constexpr auto kRemoteFrameReadyTimeout = std::chrono::seconds(10);
  static constexpr auto kGenerationStartTimeout = std::chrono::seconds(30);
  static constexpr auto kCameraStartupTimeout = std::chrono::seconds(10);
  static constexpr std::size_t kMaximumPendingRemoteFrames = 256;
  static constexpr std::size_t kMaximumPendingRemoteBytes = 33'554'432;

  // Never fails. Of the options it reads the model and the interpolation switch. Without a platform,
  // on Platform::live() (library quva_sdk_realtime_live).
  static QuvaRealtimeComponents make(const RealtimeConfiguration& options, std::shared_ptr<ApiServicing> apiService,
                                     const QuvaRuntime& runtime);
  static QuvaRealtimeComponents make(const RealtimeConfiguration& options, std::shared_ptr<ApiServicing> apiService,
                                     const QuvaRuntime& runtime, Platform platform);

  // Builds the lifecycle manager over the other eight and connects the error manager to it.
  static QuvaRealtimeComponents assemble(std::shared_ptr<QuvaRealtimeConnectionManager> connectionManager,
                                         std::shared_ptr<QuvaRealtimeGenerationManager> generationManager,
                                         std::shared_ptr<QuvaRealtimeErrorManager> errorManager,
                                         std::shared_ptr<MediaControlling> mediaController,
                                         std::shared_ptr<RenderControlling> renderController,
                                         std::shared_ptr<StreamGenerationControlling> streamController,
                                         std::shared_ptr<MediaServicing> mediaService,
                                         std::shared_ptr<RealtimeTiming> timing, const QuvaRuntime& runtime);

  // Whether remote video of `size` can be interpolated: within the model-independent interpolation
  // limit, and the platform interpolates at that whole-numbered size. Any failed test gives false.
  static std::function<bool(RealtimeSize)> frameInterpolationSupportChecker(
      std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform);

  // Makes the render pipeline's interpolation managers on `platform`, each on a strand of `executor`;
  // none where the platform does not interpolate.
  static RemoteVideoFramePipeline::ManagerFactory interpolationManagerFactory(
      orvina::platform::Executor executor, std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform);

  // The gates of local frames: video reaches the RTC engine only while a generation has been
  // started, audio only while local audio is published; otherwise frames are dropped. A failing
  // push is thrown to the capture path as a QuvaError.
  static std::function<void(const VideoFrame&)> localVideoFrameGate(std::weak_ptr<StreamGenerationControlling> stream,
                                                                    std::weak_ptr<RtcManaging> rtcManager);
  static std::function<void(const AudioFrame&)> localAudioFrameGate(std::weak_ptr<StreamGenerationControlling> stream,
                                                                    std::weak_ptr<RtcManaging> rtcManager);
};

}  // namespace quva
