#pragma once

#include "Relay/Audio/AudioHal.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvina::relay {

class AudioReadySignal;

// A bounded mono sample ring between one device IO procedure and the bridge strand. A full ring
// keeps the newest `capacity` samples (the oldest are dropped).
//
// Thread-safe, and one of the few types with a mutex: it crosses the realtime IO thread. The IO side
// (`capture`, `render`) only tries the lock and never waits: a contended capture cycle loses its
// buffers, a contended render cycle plays silence. The other side (`drain`, `append`, `reset`,
// `count`) waits for the lock. Storage is allocated once, at construction.
class FloatRing {
 public:
  // A capacity of 0 is raised to 1.
  explicit FloatRing(std::size_t capacity);
  FloatRing(const FloatRing&) = delete;
  FloatRing& operator=(const FloatRing&) = delete;

  // IO thread. Appends the mix-down of the buffers to mono: every frame's channels of all buffers
  // with data are averaged.
  void capture(AudioBufferList buffers) noexcept;
  // IO thread. Fills the buffers with silence, then writes up to one buffered sample per frame to
  // every channel of every buffer.
  void render(AudioBufferList buffers) noexcept;

  // From now on, a capture that leaves at least `ready` samples buffered tells `signal` that this ring
  // (leading or not) is ready; 0 tells nothing. Set once, before the ring is read.
  void signalWhenReady(std::shared_ptr<AudioReadySignal> signal, bool leading, std::size_t ready);
  // A new threshold for the signal set before.
  void setReadyThreshold(std::size_t ready);

  // Takes every buffered sample, oldest first.
  std::vector<float> drain();
  // The same into `out` (emptied first), whose storage is reused.
  void drainInto(std::vector<float>& out);
  // Appends the samples in order, dropping the oldest when full.
  void append(std::span<const float> samples);
  // Forgets every buffered sample.
  void reset();
  std::size_t count() const;
  std::size_t capacity() const noexcept { return samples_.size(); }

 private:
  void appendUnlocked(float sample) noexcept;

  mutable std::mutex lock_;
  std::vector<float> samples_;
  std::size_t readIndex_ = 0;
  std::size_t writeIndex_ = 0;
  std::size_t count_ = 0;
  std::shared_ptr<AudioReadySignal> signal_;
  bool leading_ = false;
  // Set by the reader without the lock, which the IO side must never lose to it.
  std::atomic<std::size_t> readyAt_{0};
};

}  // namespace orvina::relay
