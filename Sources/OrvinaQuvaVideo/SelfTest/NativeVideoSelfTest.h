#pragma once

#include "Platform/Codec/H264Codec.h"
#include "Platform/Json/JsonText.h"

namespace orvina::video {

class NativeControlOutput;

// The offline self test: the pixel renderer's pass-through and privacy frames, then the input-delay
// line on a synthetic 640 x 360 frame (pass-through, delayed publishing at 120 ms, the flush of
// in-flight encodes, the adaptive step limits, silence after close). Blocks the calling thread,
// sleeping between steps in real time (about 1.2 s); the delay line runs on a thread of its own.
// Returns the result map, or throws NativeVideoFailure (or the codec's error) at the first unmet check.
json::Json runNativeSelfTest(platform::H264CodecProvider& codecs);

// "--self-test": prints the result map on `output` and returns 0, or prints
// {"ok":false,"scope":"offline-native-buffer-and-input-delay"} and returns 1.
int runSelfTestMode(NativeControlOutput& output, platform::H264CodecProvider& codecs);

}  // namespace orvina::video
