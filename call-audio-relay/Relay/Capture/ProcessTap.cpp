#include "Relay/Capture/ProcessTap.h"

#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"

#include <algorithm>
#include <cmath>

namespace orvina::relay {

TapDescription ProcessTap::describe(std::vector<AudioObjectId> processes) {
  TapDescription description;
  description.processes = std::move(processes);
  description.name = "Orvina LINE Call Audio";
  description.isPrivate = true;
  description.isExclusive = false;
  description.isStereoMixdown = true;
  description.muteBehavior = TapMuteBehavior::unmuted;
  return description;
}

ProcessTap::ProcessTap(AudioHal& hal, std::vector<AudioObjectId> processes) {
  if (processes.empty()) throw BridgeFailure(codes::callProcessUnavailable);
  description_ = describe(std::move(processes));
  // The ring is sized by the tap's rate, known only once the tap exists; the block is not called
  // before start(), which comes after the ring is in place.
  auto box = std::make_shared<std::shared_ptr<FloatRing>>();
  auto created = hal.createProcessTap(description_, [box](AudioBufferList buffers) { (*box)->capture(buffers); });
  if (created.status != 0 || !created.tap) throw BridgeFailure(codes::captureTapFailed, created.status);
  tap_ = std::move(created.tap);
  sampleRate_ = tap_->format().sampleRate;
  ring_ = std::make_shared<FloatRing>(static_cast<std::size_t>(std::max(std::floor(sampleRate_ * 2), 1.0)));
  *box = ring_;
  if (const std::int32_t status = tap_->start(); status != 0) {
    stop();
    throw BridgeFailure(codes::audioStreamStartFailed, status);
  }
}

ProcessTap::~ProcessTap() { stop(); }

void ProcessTap::setMuted(bool muted) {
  if (!tap_) return;
  TapDescription changed = description_;
  changed.muteBehavior = muted ? TapMuteBehavior::mutedWhenTapped : TapMuteBehavior::unmuted;
  if (const std::int32_t status = tap_->setDescription(changed); status != 0) {
    throw BridgeFailure(codes::captureMuteFailed, status);
  }
  description_ = std::move(changed);
}

void ProcessTap::stop() {
  if (!tap_) return;
  tap_.reset();
  ring_->reset();
}

}  // namespace orvina::relay
