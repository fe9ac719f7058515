/*
 * Builds the canned answers a script hands to the server, looks up headers in recorded requests,
 * and resolves deferred answers on the calling thread.
 */
#include "LoopbackHttps/LoopbackHttpsServer.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

// The request and response values of the loopback HTTPS server, apart from the server itself so that
// the emulator's request handlers can be built and fuzzed without Asio and Beast.

namespace orvina::loopback {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Setting bit 0x20 folds ASCII case: 'K' (0x4B) and 'k' (0x6B) both become 0x6B. The sizes are
  // compared first because std::equal reads b for the whole length of a.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::withStatus(int status) {
  ScriptedResponse response;
  response.status = status;
  return response;
}

ScriptedResponse ScriptedResponse::stalled() {
  ScriptedResponse response;
  response.action = Action::stall;
  return response;
}

ScriptedResponse ScriptedResponse::resetConnection() {
  ScriptedResponse response;
  response.action = Action::reset;
  return response;
}

ScriptedResponse ScriptedResponse::later(std::function<void(Responder)> start) {
  ScriptedResponse response;
  response.action = Action::defer;
  response.deferred = std::move(start);
  return response;
}

ScriptedResponse settle(ScriptedResponse response) {
  // The answer given may itself be deferred, so this repeats until one is not.
  while (response.action == ScriptedResponse::Action::defer) {
    auto answer = std::make_shared<std::promise<ScriptedResponse>>();
    auto given = std::make_shared<std::atomic<bool>>(false);
    auto future = answer->get_future();
    // The responder may be copied and outlive this pass, so it shares ownership of the promise and
    // flag. A second set_value would throw; the flag lets only the first call through.
    response.deferred([answer, given](ScriptedResponse value) {
      if (!given->exchange(true)) answer->set_value(std::move(value));
    });
    // Blocks until the responder is called, so `deferred` must see that it is.
    response = future.get();
  }
  return response;
}

}  // namespace orvina::loopback
