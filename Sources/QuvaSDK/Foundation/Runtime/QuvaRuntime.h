#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Settings/Settings.h"
#include "Platform/Storage/KeyValueStore.h"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace orvina::platform {
class IoContextThread;
}

namespace quva {

// Where the SDK runs: the executors, time, the HTTP transport and the persisted values its
// components share. A client hands it to everything it creates; tests build one from a polled
// io_context, a manual clock and fakes.
struct QuvaRuntime {
  // The embedding program's main thread: listeners of the public API are called here.
  orvina::platform::Executor mainExecutor;
  // The executor the SDK's actors make their strands on.
  orvina::platform::Executor sdkExecutor;
  // Never null; both outlive every component made from this runtime.
  const orvina::platform::Clock* clock = nullptr;
  orvina::platform::Sleeper* sleeper = nullptr;
  // The transport every REST service and transfer of the process shares, so connections are reused.
  std::shared_ptr<orvina::platform::HttpTransport> urlSession;
  // The user defaults that hold the quality history.
  std::shared_ptr<orvina::platform::KeyValueStore> qualityHistory;
  // Endpoints and the storage settings.
  orvina::platform::Settings settings;
  // The remote media frame queue. What runs here: the remote frame pipeline (the hand-off from the
  // RTC engine's video thread, the frames' durations, the steps of a reset and of interpolation) and
  // the deliveries to the embedding program's media frame listener, so the host's copy of each
  // frame, however long it takes, costs the main thread nothing. What does not: every generated
  // frame still hops to the main thread to be accepted (its rendering token checked, the first-frame
  // waits released, the view given it) before it is delivered, and with interpolation on the
  // interpolation manager's strand is on sdkExecutor too. So remote frames still wait for a busy
  // main thread, and each takes a turn of it. Empty: all of it runs on sdkExecutor.
  orvina::platform::Executor remoteMediaExecutor;
  // The thread behind remoteMediaExecutor, when the runtime made one. Kept by every copy of the
  // runtime and, as their executor lease, by what posts to it: the frame pipeline, its hand-offs
  // (which the RTC engine holds, and may still call after the pipeline is gone) and the media frame
  // dispatcher. Stopped and joined with the last of them.
  std::shared_ptr<orvina::platform::IoContextThread> remoteMediaThread;

  // The runtime of the video host: both executors on the main io_context (the actors' strands keep
  // their state serial there), the remote media frame queue on a thread of its own, the machine's
  // clock, Asio timers, the process's one curl transport (with the extra authorities of the
  // settings) and the user-defaults file of the settings. Throws PlatformError when the extra
  // authority file cannot be used.
  static QuvaRuntime production(boost::asio::io_context& main,
                                const orvina::platform::Settings& settings = orvina::platform::Settings::current());

  // The process's curl transport: made on first use and shared while anyone holds it.
  static std::shared_ptr<orvina::platform::HttpTransport> processUrlSession(const orvina::platform::Settings& settings);
};

}  // namespace quva
