#include "Relay/Audio/AudioReadySignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace orvina::relay {

namespace {

int newEventFd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

AudioReadySignal::AudioReadySignal(const platform::Executor& executor)
    : eventFd_(newEventFd()), descriptor_(executor, eventFd_) {}

// The descriptor owns and closes the eventfd.
AudioReadySignal::~AudioReadySignal() = default;

void AudioReadySignal::sourceReady(bool leading) noexcept {
  if (!leading && !followerWaiting_.exchange(true)) return;
  if (woken_.exchange(true)) return;
  const std::uint64_t one = 1;
  // An eventfd write only fails when its counter is full, which one write per take cannot reach.
  [[maybe_unused]] const auto written = ::write(eventFd_, &one, sizeof one);
}

boost::asio::awaitable<void> AudioReadySignal::wait() {
  co_await descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
}

void AudioReadySignal::take() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(eventFd_, &count, sizeof count);
  followerWaiting_.store(false);
  woken_.store(false);
}

}  // namespace orvina::relay
