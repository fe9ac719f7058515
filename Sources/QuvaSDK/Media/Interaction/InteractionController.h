#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Media/Interaction/InteractionControlling.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// Normalises each submitted batch onto the displayed media's unit square and sends it through the
// listener, one send at a time: a batch that arrives during a send replaces the pending one, so only
// the newest batch goes next and overtaken batches are dropped. A failed send is logged and not
// retried.
//
// Lives on its strand: every member hops onto it, and state is re-checked after every await. The one
// sender is a task owned by the controller that holds it weakly; cancelling pending work (a new
// start, a stop, the controller's end) cancels the sender together with the listener call it awaits,
// and a generation number keeps a superseded sender from touching anything. Make it with make().
class InteractionController final : public InteractionControlling,
                                    public std::enable_shared_from_this<InteractionController> {
 public:
  // Sends one batch; may fail. A cancellation failure ends the sender quietly.
  using Listener = std::function<boost::asio::awaitable<void>(std::string taskID, std::vector<RealtimePoint> points)>;

  static std::shared_ptr<InteractionController> make(orvina::platform::Executor executor, Listener listener);
  ~InteractionController() override;

  boost::asio::awaitable<void> startInteraction(std::string taskID, RealtimeVideoFormat videoFormat) override;
  boost::asio::awaitable<void> stopInteraction() override;
  boost::asio::awaitable<void> submitInteraction(InteractionFrame frame) override;

 private:
  struct ActiveInteraction {
    std::string taskID;
    RealtimeSize resolvedMediaSize;
  };

  InteractionController(orvina::platform::Executor executor, Listener listener);

  boost::asio::awaitable<void> startOnStrand(std::string taskID, RealtimeVideoFormat videoFormat);
  boost::asio::awaitable<void> stopOnStrand();
  boost::asio::awaitable<void> submitOnStrand(InteractionFrame frame);
  void startSender();
  void cancelPendingFrames();
  static boost::asio::awaitable<void> drainPendingFrames(std::weak_ptr<InteractionController> weak,
                                                         std::int64_t generation);

  const orvina::platform::Strand strand_;
  const Listener listener_;

  // Strand only.
  std::optional<ActiveInteraction> activeInteraction_;
  std::vector<RealtimePoint> pendingPoints_;
  std::optional<orvina::platform::Task<void>> drainTask_;
  std::int64_t drainGeneration_ = 0;
};

}  // namespace quva
