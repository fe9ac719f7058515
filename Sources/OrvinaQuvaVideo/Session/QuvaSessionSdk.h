#pragma once

#include "OrvinaQuvaVideo/Session/SessionSdk.h"
#include "Platform/Settings/Settings.h"
#include "QuvaSDK/Foundation/Runtime/QuvaRuntime.h"

#include <boost/asio/io_context.hpp>

#include <optional>

namespace orvina::video {

// The program's SDK: real clients on the process's runtime, their realtime managers and storage
// managers. The runtime is made with the first client, so that a setting it cannot use (an
// unreadable certificate file) fails that session's start instead of the program. While any setting
// is unusable no client is made at all: the host still gets its answers, but no session talks to an
// endpoint the user did not choose. Main thread only.
class QuvaSessionSdk final : public SessionSdk {
 public:
  QuvaSessionSdk(boost::asio::io_context& mainThread, platform::SettingsReading settings)
      : mainThread_(mainThread), settings_(std::move(settings)) {}

  // Throws QuvaError INVALID_CONFIGURATION naming the setting while one is unusable.
  std::shared_ptr<quva::QuvaClient> makeClient(std::string_view apiKey) override;
  std::shared_ptr<quva::QuvaRealtimeManaging> makeRealtimeManager(quva::QuvaClient& client,
                                                                  const quva::RealtimeConfiguration& options) override;
  std::shared_ptr<quva::QuvaStorageManaging> makeStorageManager(const quva::QuvaClient& client) override;

 private:
  boost::asio::io_context& mainThread_;
  const platform::SettingsReading settings_;
  std::optional<quva::QuvaRuntime> runtime_;
};

}  // namespace orvina::video
