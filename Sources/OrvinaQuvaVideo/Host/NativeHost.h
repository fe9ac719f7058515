#pragma once

#include "OrvinaQuvaVideo/Camera/NativeCameraSource.h"
#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "OrvinaQuvaVideo/Output/NativeOutputState.h"
#include "OrvinaQuvaVideo/Session/ReferenceImage.h"
#include "OrvinaQuvaVideo/Session/SessionSdk.h"
#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/Task.h"
#include "Platform/Codec/H264Codec.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Media/CameraBackend.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quva {
class QuvaClient;
class QuvaRealtimeManaging;
class RealtimeContext;
}  // namespace quva

namespace orvina::video {

// The one command object of host mode: executes the host's commands and answers each accepted one
// with exactly one reply. Main thread only: every member runs on the main io_context, where each
// command is its own coroutine; a command that waits lets later commands run, and state is checked
// again after every wait. Lives until the process ends.
//
// How a session works: "start" bumps the lease (`revision`), makes the SDK client and realtime
// manager, uploads the reference image, builds the camera source, installs the listeners and
// starts the generation; every step after a wait gives up when a stop has taken the lease meanwhile.
// "stop" takes the manager and the source out of their fields at once, cancels the uploads still
// running (the start's and the reference's, whose commands then answer at once) and closes the
// manager and the source in one teardown task that a second stop joins. A newer "reference" cancels
// the upload of the one before it, which answers {"updated": false}: only the newest image is held.
// The listeners run on the SDK's threads and touch only the output state and the control output,
// with the lease and session values they were made with.
class NativeHost {
 public:
  static constexpr std::string_view kProvider = "quva";
  static constexpr std::string_view kVideoModel = "q2.1";
  // The generation prompt of every session and every reference update.
  static constexpr std::string_view kPrompt = "视频中角色替换成参考图中角色";
  // The longest "sessionId" a start takes, as JSON text (escapes included): every frame header
  // carries it, and a header must stay under the frame channel's limit with room for its numbers.
  static constexpr std::size_t kMaximumSessionIdText = 8192;
  // How long a camera mute waits for the frame being written to descriptor 3 before it answers.
  static constexpr auto kMuteWriteLimit = std::chrono::seconds(2);

  struct Dependencies {
    platform::Executor mainThread;
    NativeControlOutput& output;
    NativeFrameOutput& frames;
    // Fans generated frames out; made once for the process, shared with the listeners.
    std::shared_ptr<NativeOutputState> mediaOutput;
    SessionSdk& sdk;
    platform::CameraBackend& cameras;
    // The camera's input queue: capture, rendering and the delay line. Never the main thread's.
    platform::IoContextStrand inputQueue;
    platform::H264CodecProvider& codecs;
    const platform::Clock& clock;
    platform::Sleeper& sleeper;
  };

  explicit NativeHost(Dependencies dependencies);
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;
  ~NativeHost();

  // Answers one command object {"id", "action", "payload"} with {"id", "result"} or
  // {"id", "error": "native_video_failed"}; an object without "id" or a string "action" gets no
  // reply. Never throws.
  boost::asio::awaitable<void> handle(json::Json command);

  // The action table: the result of `action`, or NativeVideoFailure. The payload is taken, so that a
  // reference image's text can go as soon as it is decoded.
  boost::asio::awaitable<json::Json> execute(const std::string& action, json::Json payload);

  // Ends any session or preview; a stop while one runs joins it. Never fails.
  boost::asio::awaitable<void> stop();

  std::uint64_t revision() const { return revision_; }
  std::uint64_t referenceRevision() const { return referenceRevision_; }
  bool sourceStarted() const { return sourceStarted_; }
  bool hasSession() const { return manager_ != nullptr; }
  bool hasSource() const { return source_ != nullptr; }

 private:
  // Session control (NativeHostSession.cpp).
  boost::asio::awaitable<json::Json> start(json::Json payload);
  boost::asio::awaitable<json::Json> startSession(json::Json& payload, std::uint64_t lease);
  boost::asio::awaitable<json::Json> reference(json::Json payload);
  boost::asio::awaitable<std::shared_ptr<NativeCameraSource>> makeSource(const json::Json& payload,
                                                                         std::int64_t delayMs,
                                                                         bool adaptive);
  // The upload of `image` with a storage manager of `client` (made at once; its failure is thrown
  // here) and the generation context of its address. The operation holds nothing of the host.
  boost::asio::awaitable<quva::RealtimeContext> upload(ReferenceImage image, const quva::QuvaClient& client);
  boost::asio::awaitable<void> installListeners(quva::QuvaRealtimeManaging& manager, std::uint64_t lease);
  boost::asio::awaitable<void> teardown(std::shared_ptr<quva::QuvaRealtimeManaging> manager,
                                        std::shared_ptr<NativeCameraSource> source);
  void ensureLease(std::uint64_t lease) const;
  // Cancels the uploads still running: the start or reference waiting for one answers now instead
  // of after the store's time limit.
  void cancelUploads();

  // The camera rows (NativeHostCamera.cpp).
  json::Json cameras() const;
  boost::asio::awaitable<json::Json> previewStart(const json::Json& payload);
  boost::asio::awaitable<json::Json> previewStop(const json::Json& payload);
  boost::asio::awaitable<json::Json> originalPreview(const json::Json& payload);
  boost::asio::awaitable<json::Json> inputDelay(const json::Json& payload);
  boost::asio::awaitable<json::Json> inputDelayAdaptive(const json::Json& payload);
  boost::asio::awaitable<json::Json> cameraMute(const json::Json& payload);
  json::Json outputConfigure(const json::Json& payload);
  json::Json probe() const;
  void rememberKey(std::string key);

  platform::Executor mainThread_;
  NativeControlOutput& output_;
  NativeFrameOutput& frames_;
  const std::shared_ptr<NativeOutputState> mediaOutput_;
  SessionSdk& sdk_;
  platform::CameraBackend& cameras_;
  platform::IoContextStrand inputQueue_;
  platform::H264CodecProvider& codecs_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;

  std::shared_ptr<quva::QuvaClient> client_;
  std::shared_ptr<quva::QuvaRealtimeManaging> manager_;
  std::shared_ptr<NativeCameraSource> source_;
  std::optional<std::string> previewID_;
  std::string sessionID_;
  std::int64_t generation_ = 0;
  std::uint64_t revision_ = 0;
  std::uint64_t referenceRevision_ = 0;
  bool sourceStarted_ = false;
  platform::Task<void> stoppingTask_;
  // Settled when the running start has answered, whichever way; a "reference" meanwhile waits for it.
  std::shared_ptr<platform::OneShot<bool>> startAnswered_;
  // The running start's upload and the newest reference's, which a stop cancels; the newest
  // reference's wait for the start's answer, which only a newer reference cancels (an overtaken start
  // answers soon, and its answer comes first).
  platform::Task<quva::RealtimeContext> startUpload_;
  platform::Task<quva::RealtimeContext> referenceUpload_;
  platform::Task<bool> startWait_;
  // Whether the host still exists, for the state listener that may outlive it.
  std::shared_ptr<NativeHost*> alive_;
  // The API keys the host has sent (newest last, at most kKnownKeys): a failure line leaves each
  // out wherever it stands, the failed command's action included.
  static constexpr std::size_t kKnownKeys = 8;
  std::vector<std::string> knownKeys_;
};

}  // namespace orvina::video
