#pragma once

#include "Relay/Audio/AudioHal.h"

namespace orvina::relay::hardware {

// The device's stream format in one direction, accepted only as linear PCM of native-endian 32-bit
// floats at a positive rate (interleaved or not); otherwise BridgeFailure
// "macos_audio_format_unsupported".
StreamFormat format(const AudioHal& hal, AudioObjectId device, bool input);

}  // namespace orvina::relay::hardware
