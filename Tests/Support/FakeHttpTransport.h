#pragma once

// A scripted HttpTransport: each send() takes the next step of the script, which sees the request and
// returns the response or throws the failure. The outcome is delivered by a post, like a real
// transfer's. Records every request. Lives on the test's io_context.

#include "Platform/Http/HttpTransport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

namespace orvina::testing {

class FakeHttpTransport final : public platform::HttpTransport {
 public:
  using Step = std::function<platform::HttpResponse(const platform::HttpRequest&)>;

  void script(Step step) { steps_.push_back(std::move(step)); }
  void respond(int statusCode, std::string body) {
    script([statusCode, body = std::move(body)](const platform::HttpRequest&) {
      return platform::HttpResponse{statusCode, {}, body};
    });
  }

  const std::vector<platform::HttpRequest>& requests() const { return requests_; }

  boost::asio::awaitable<platform::HttpResponse> send(platform::HttpRequest request) override {
    requests_.push_back(request);
    if (steps_.empty()) throw std::logic_error("FakeHttpTransport: no scripted step left");
    auto step = std::move(steps_.front());
    steps_.pop_front();
    std::exception_ptr failure;
    platform::HttpResponse response;
    try {
      response = step(requests_.back());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return response;
  }

 private:
  std::deque<Step> steps_;
  std::vector<platform::HttpRequest> requests_;
};

}  // namespace orvina::testing
