#pragma once

#include "Platform/Async/Executor.h"
#include "QuvaSDK/Media/Interaction/InteractionControlling.h"
#include "QuvaSDK/Realtime/RealtimeGenerationStopping.h"
#include "QuvaSDK/Render/RenderControlling.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quva {

// What one realtime manager remembers about its generations between calls (the context and
// face-restoration flag of the last confirmed start or condition change, reused by a start without
// a context) and the steps that begin, change and end a generation.
//
// An actor: its fields are touched only on its own strand over the SDK executor, and every member
// hops there first, so every member is awaited from any executor. The render controller is called
// on the main executor; the interaction and stream controllers on their own. Holds its
// collaborators strongly and nothing holds it back, so it goes with its realtime manager.
class QuvaRealtimeGenerationManager final : public RealtimeGenerationStopping,
                                            public std::enable_shared_from_this<QuvaRealtimeGenerationManager> {
 public:
  using TaskIDGenerator = std::function<std::string()>;
  // Throws the error a superseded operation fails with; called between steps.
  using EnsureCurrent = std::function<void()>;

  struct Dependencies {
    std::shared_ptr<InteractionControlling> interactionController;
    std::shared_ptr<StreamGenerationControlling> streamController;
    std::shared_ptr<RenderControlling> renderController;
    std::shared_ptr<RealtimeTiming> timing;
    // createTaskID() when empty.
    TaskIDGenerator taskIDGenerator;
    orvina::platform::Executor sdkExecutor;   // the strand runs here
    orvina::platform::Executor mainExecutor;  // the render controller is called here
  };

  static std::shared_ptr<QuvaRealtimeGenerationManager> make(Dependencies dependencies);
  ~QuvaRealtimeGenerationManager() override;

  // A new generation task id: "task-", 22 URL-safe base64 characters, "?os=" and the platform.
  static std::string createTaskID();

  boost::asio::awaitable<std::optional<RealtimeContext>> currentContext();
  boost::asio::awaitable<bool> currentFaceRestoration();

  // Throws "INVALID_CONFIGURATION" when neither `context` nor a stored context is present.
  // Changes nothing.
  boost::asio::awaitable<void> validateContext(std::optional<RealtimeContext> context);

  // Starts a new generation of the published local video and returns its task id once the service
  // has confirmed it and its first frame has been shown: resolves the context (given, else stored),
  // signals the start with the generation format, waits for the confirmation (cancelling the
  // caller cancels that wait), starts the interaction, waits for the first remote frame, activates
  // the remote audio and stores the context and flag. `videoFormat` is the local track's format,
  // `generationVideoFormat` the one the service generates at. A failure after the start was signalled
  // first stops the interaction and that generation again; it is thrown as a QuvaError.
  boost::asio::awaitable<std::string> start(RealtimeVideoFormat videoFormat, std::optional<RealtimeSize> targetSize,
                                            std::optional<RealtimeContext> context, bool faceRestoration,
                                            RealtimeVideoFormat generationVideoFormat, bool paddingContain,
                                            EnsureCurrent ensureCurrent);

  // Sends new parameters to the running generation `taskID` ("change_condition"), restarts its
  // interaction and stores the context and flag. The generation keeps its task id.
  boost::asio::awaitable<void> changeCondition(std::string taskID, RealtimeVideoFormat videoFormat,
                                               std::optional<RealtimeContext> context, bool faceRestoration,
                                               RealtimeVideoFormat generationVideoFormat, bool paddingContain,
                                               EnsureCurrent ensureCurrent);

  // RealtimeGenerationStopping.
  boost::asio::awaitable<void> stopInteraction() override;
  boost::asio::awaitable<void> stopGeneration(std::string taskID) override;
  boost::asio::awaitable<void> reset(std::string taskID) override;

 private:
  explicit QuvaRealtimeGenerationManager(Dependencies dependencies);

  template <class T>
  boost::asio::awaitable<T> onStrand(boost::asio::awaitable<T> work);

  boost::asio::awaitable<std::string> startOnStrand(RealtimeVideoFormat videoFormat,
                                                    std::optional<RealtimeSize> targetSize,
                                                    std::optional<RealtimeContext> context, bool faceRestoration,
                                                    RealtimeVideoFormat generationVideoFormat, bool paddingContain,
                                                    EnsureCurrent ensureCurrent);
  boost::asio::awaitable<void> changeConditionOnStrand(std::string taskID, RealtimeVideoFormat videoFormat,
                                                       std::optional<RealtimeContext> context, bool faceRestoration,
                                                       RealtimeVideoFormat generationVideoFormat, bool paddingContain,
                                                       EnsureCurrent ensureCurrent);
  boost::asio::awaitable<void> resetOnStrand(std::string taskID);
  // Stops what a failed start had begun; never fails.
  boost::asio::awaitable<void> undoStart(std::string taskID);
  // The given context, else the stored one; throws when neither is present.
  RealtimeContext resolveContext(const std::optional<RealtimeContext>& context) const;
  boost::asio::awaitable<void> setInteractionEnabled(bool enabled);

  Dependencies dependencies_;
  orvina::platform::Strand strand_;
  std::optional<RealtimeContext> currentContext_;
  bool currentFaceRestoration_ = false;
};

}  // namespace quva
