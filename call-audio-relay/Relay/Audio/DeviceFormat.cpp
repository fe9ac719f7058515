/*
 * Reads a device's stream format through the HAL and throws unless the relay's float code can work
 * on it.
 */
#include "Relay/Audio/DeviceFormat.h"

#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"

namespace orvina::relay::hardware {

StreamFormat format(const AudioHal& hal, AudioObjectId device, bool input) {
  const auto read = hal.streamFormat(device, input);
  // The negated comparison also rejects a NaN rate, which a test for sampleRate <= 0 would let
  // through.
  if (!read || read->formatId != StreamFormat::linearPcm || (read->flags & StreamFormat::flagIsFloat) == 0 ||
      (read->flags & StreamFormat::flagIsBigEndian) != 0 || read->bitsPerChannel != 32 || !(read->sampleRate > 0)) {
    throw BridgeFailure(codes::audioFormatUnsupported);
  }
  return *read;
}

}  // namespace orvina::relay::hardware
