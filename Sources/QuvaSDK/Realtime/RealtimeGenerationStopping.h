#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quva {

// What a teardown needs of the generation manager. Every member hops to the executors of the
// components it calls and is awaited.
class RealtimeGenerationStopping {
 public:
  virtual ~RealtimeGenerationStopping() = default;
  // Turns the remote view's interaction off and stops the interaction stream; never fails.
  virtual boost::asio::awaitable<void> stopInteraction() = 0;
  // Ends the stream's generation `taskID` (the empty id: whichever it holds); the stored
  // parameters stay.
  virtual boost::asio::awaitable<void> stopGeneration(std::string taskID) = 0;
  // Forgets the stored parameters, turns interaction off and ends the generation; a failure of the
  // last step is thrown after the others have happened.
  virtual boost::asio::awaitable<void> reset(std::string taskID) = 0;
};

}  // namespace quva
