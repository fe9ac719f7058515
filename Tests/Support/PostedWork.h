#pragma once

// Runs a piece of test code as a handler of an executor the test drives by hand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>

namespace orvina::testing {

// Posts `work` to `io`, then calls `drive` (which polls `io`, among others); true once `work` ran.
inline bool runPosted(boost::asio::io_context& io, const std::function<void()>& work,
                      const std::function<void()>& drive) {
  bool done = false;
  boost::asio::post(io, [&] {
    work();
    done = true;
  });
  drive();
  return done;
}

}  // namespace orvina::testing
