#pragma once

#include "Platform/Json/JsonText.h"
#include "Relay/Audio/AudioHal.h"

namespace orvina::relay {

// The "virtual-audio-status" line: whether a usable virtual route exists and, when it does, the
// route's descriptor keys. Never fails. Any thread.
json::Json virtualStatus(const AudioHal& hal);

}  // namespace orvina::relay
