/*
 * Hands out a client whose two functions read and write one shared state, so answers changed after
 * client() was called still take effect and its requests show up in requestCount().
 */
#pragma once

// A scripted PermissionAuthorizationClient: fixed statuses per permission and scripted answers to
// access requests (granted, refused, or a failure), counting the requests. Lives on the test thread.

#include "QuvaSDK/Foundation/Permissions/PermissionAuthorizationClient.h"

#include <exception>
#include <map>
#include <memory>
#include <variant>

namespace quva::testing {

class FakePermissionAuthorizationClient {
 public:
  using Answer = std::variant<bool, std::exception_ptr>;

  void setStatus(MediaPermission permission, MediaAuthorizationStatus status) { state_->statuses[permission] = status; }
  void answerRequests(MediaPermission permission, Answer answer) { state_->answers[permission] = std::move(answer); }
  int requestCount(MediaPermission permission) const { return state_->requests[permission]; }

  PermissionAuthorizationClient client() const {
    // A permission with no status set yields the enum's zero value, because operator[] inserts a
    // default entry.
    auto status = [state = state_](MediaPermission permission) { return state->statuses[permission]; };
    auto request = [state = state_](MediaPermission permission) -> boost::asio::awaitable<bool> {
      ++state->requests[permission];
      // An unscripted permission answers false, since a default Answer holds its first
      // alternative, bool. The answer is copied, not consumed, so it serves later requests too.
      // The count above rises even when the answer is a failure.
      const Answer answer = state->answers[permission];
      if (const auto* failure = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*failure);
      co_return std::get<bool>(answer);
    };
    return {status, request};
  }

 private:
  struct State {
    std::map<MediaPermission, MediaAuthorizationStatus> statuses;
    std::map<MediaPermission, Answer> answers;
    std::map<MediaPermission, int> requests;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quva::testing
