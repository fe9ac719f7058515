#pragma once

#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "Platform/Json/JsonText.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orvina::video {

// The one command object of host mode: executes the host's commands and answers each accepted one
// with exactly one reply. Main thread only: every member runs on the main io_context, where each
// command is its own coroutine; a command that waits lets later commands run, and state is checked
// again after every wait. Lives until the process ends.
class NativeHost {
 public:
  NativeHost(platform::Executor mainThread, NativeControlOutput& output, NativeFrameOutput& frames);
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;

  // Answers one command object {"id", "action", "payload"} with {"id", "result"} or
  // {"id", "error": "native_video_failed"}; an object without "id" or a string "action" gets no
  // reply. Never throws.
  boost::asio::awaitable<void> handle(json::Json command);

  // The action table: the result of `action`, or NativeVideoFailure.
  boost::asio::awaitable<json::Json> execute(const std::string& action, const json::Json& payload);

  // Ends any session or preview; a stop while one runs joins it. Never fails.
  boost::asio::awaitable<void> stop();

  std::uint64_t revision() const { return revision_; }
  std::uint64_t referenceRevision() const { return referenceRevision_; }

 private:
  boost::asio::awaitable<void> teardown();
  json::Json probe() const;
  json::Json originalPreview(const json::Json& payload) const;
  boost::asio::awaitable<json::Json> previewStop(const json::Json& payload);

  platform::Executor mainThread_;
  NativeControlOutput& output_;
  NativeFrameOutput& frames_;
  std::optional<std::string> previewID_;
  std::uint64_t revision_ = 0;
  std::uint64_t referenceRevision_ = 0;
  bool sourceStarted_ = false;
  bool hasManager_ = false;
  platform::Task<void> stoppingTask_;
};

}  // namespace orvina::video
