#pragma once

#include <memory>
#include <string_view>

namespace quva {
class QuvaClient;
class QuvaRealtimeManaging;
class QuvaStorageManaging;
struct RealtimeConfiguration;
}  // namespace quva

namespace orvina::video {

// What one host session makes of the SDK: its client, the client's realtime manager and storage
// manager. The program's implementation is QuvaSessionSdk; tests hand the host recording fakes.
// Main thread only.
class SessionSdk {
 public:
  virtual ~SessionSdk() = default;
  // A client for `apiKey` (the configuration trims it) on the china environment, writing no log.
  virtual std::shared_ptr<quva::QuvaClient> makeClient(std::string_view apiKey) = 0;
  virtual std::shared_ptr<quva::QuvaRealtimeManaging> makeRealtimeManager(quva::QuvaClient& client,
                                                                          const quva::RealtimeConfiguration& options) = 0;
  // Throws QuvaError INVALID_API_KEY for a client with an empty key.
  virtual std::shared_ptr<quva::QuvaStorageManaging> makeStorageManager(const quva::QuvaClient& client) = 0;
};

}  // namespace orvina::video
