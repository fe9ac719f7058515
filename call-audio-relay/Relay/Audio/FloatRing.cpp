/*
 * Passes mono samples between a realtime audio callback and ordinary threads through a circular
 * buffer. Captured channels are averaged into it and drained on the other side, or appended
 * samples are rendered to all output channels. Indices, count and storage are shared under one
 * mutex, which the realtime methods only try. A capture that leaves enough samples also wakes the
 * reader through the signal.
 */
#include "Relay/Audio/FloatRing.h"

#include "Relay/Audio/AudioReadySignal.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvina::relay {
namespace {

// capture(), render() and commonFrames() must skip the same buffers, or the frame count would not
// fit the ones they touch.
bool carriesAudio(const AudioBuffer& buffer) { return buffer.data != nullptr && buffer.channels > 0; }

// Whole frames every buffer with data and channels can hold; 0 when there is none.
std::size_t commonFrames(AudioBufferList buffers) {
  std::size_t frames = std::numeric_limits<std::size_t>::max();
  bool any = false;
  for (const auto& buffer : buffers) {
    if (!carriesAudio(buffer)) continue;
    any = true;
    // 4096 bytes with 2 channels hold 4096 / 4 / 2 = 512 frames. Taking the smallest buffer keeps
    // the frame loops inside all of them.
    frames = std::min<std::size_t>(frames, buffer.byteSize / sizeof(float) / buffer.channels);
  }
  return any ? frames : 0;
}

}  // namespace

FloatRing::FloatRing(std::size_t capacity) : samples_(std::max<std::size_t>(capacity, 1), 0.0f) {}

void FloatRing::appendUnlocked(float sample) noexcept {
  // Runs for every captured sample on the realtime thread: the indices wrap without a division.
  const std::size_t size = samples_.size();
  // In a full ring both indices meet, so the oldest sample gives way. With 4 slots and both at 3,
  // the read index wraps to 0, slot 3 is overwritten, the write index wraps to 0 and the count
  // stays 4.
  if (count_ == size) {
    if (++readIndex_ == size) readIndex_ = 0;
    --count_;
  }
  samples_[writeIndex_] = sample;
  if (++writeIndex_ == size) writeIndex_ = 0;
  ++count_;
}

void FloatRing::capture(AudioBufferList buffers) noexcept {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  std::size_t channels = 0;
  for (const auto& buffer : buffers) {
    if (carriesAudio(buffer)) channels += buffer.channels;
  }
  if (channels == 0) return;
  const std::size_t frames = commonFrames(buffers);
  // Dividing by the channel count keeps the mix in the range of its inputs: 0.5 and -0.1 give 0.2.
  // The early return above rules out a division by zero.
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (const auto& buffer : buffers) {
      if (!carriesAudio(buffer)) continue;
      const float* first = buffer.data + frame * buffer.channels;
      for (std::uint32_t channel = 0; channel < buffer.channels; ++channel) sum += first[channel];
    }
    appendUnlocked(sum * scale);
  }
  // Relaxed order is enough: the threshold is a lone number, and the samples are guarded by the
  // lock.
  const std::size_t readyAt = readyAt_.load(std::memory_order_relaxed);
  if (!signal_ || readyAt == 0 || count_ < readyAt) return;
  // The reader is woken with the lock already released, so its drain does not find it taken.
  AudioReadySignal* signal = signal_.get();
  // Both signal fields are copied while the lock is held. The raw pointer stays valid after the
  // unlock because signal_ is set once and keeps the object alive.
  const bool leading = leading_;
  guard.unlock();
  signal->sourceReady(leading);
}

void FloatRing::signalWhenReady(std::shared_ptr<AudioReadySignal> signal, bool leading, std::size_t ready) {
  std::lock_guard guard(lock_);
  signal_ = std::move(signal);
  leading_ = leading;
  readyAt_ = ready;
}

void FloatRing::setReadyThreshold(std::size_t ready) { readyAt_.store(ready, std::memory_order_relaxed); }

void FloatRing::render(AudioBufferList buffers) noexcept {
  // Done before the lock is tried, so the early return leaves silence and not stale data.
  for (const auto& buffer : buffers) {
    if (buffer.data != nullptr) std::memset(buffer.data, 0, buffer.byteSize);
  }
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  // With 300 samples buffered for 512 frames, the last 212 frames stay silent.
  const std::size_t frames = std::min(count_, commonFrames(buffers));
  const std::size_t size = samples_.size();
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const float sample = samples_[readIndex_];
    readIndex_ = (readIndex_ + 1) % size;
    --count_;
    for (const auto& buffer : buffers) {
      if (!carriesAudio(buffer)) continue;
      float* first = buffer.data + frame * buffer.channels;
      std::fill(first, first + buffer.channels, sample);
    }
  }
}

std::vector<float> FloatRing::drain() {
  std::vector<float> out;
  drainInto(out);
  return out;
}

void FloatRing::drainInto(std::vector<float>& out) {
  out.clear();
  std::lock_guard guard(lock_);
  // At most two spans: up to the end of the storage, then from its start.
  const std::size_t first = std::min(count_, samples_.size() - readIndex_);
  out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(readIndex_),
             samples_.begin() + static_cast<std::ptrdiff_t>(readIndex_ + first));
  out.insert(out.end(), samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count_ - first));
  // With 8 slots, read index 6 and 5 samples, slots 6 and 7 are copied, then 0 to 2. The read
  // index becomes 11 % 8 = 3, where the next write goes.
  readIndex_ = (readIndex_ + count_) % samples_.size();
  count_ = 0;
}

void FloatRing::append(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  for (const float sample : samples) appendUnlocked(sample);
}

void FloatRing::reset() {
  std::lock_guard guard(lock_);
  // The old samples stay in storage, but a count of 0 makes them unreachable.
  readIndex_ = 0;
  writeIndex_ = 0;
  count_ = 0;
}

std::size_t FloatRing::count() const {
  std::lock_guard guard(lock_);
  return count_;
}

}  // namespace orvina::relay
