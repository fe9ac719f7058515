#pragma once

// The RTC engine's API moved below the SDK, to Platform/RtcEngine; this path stays so that code
// written against it keeps compiling, with the names brought into the SDK's namespace.

#include "Platform/RtcEngine/AgoraRtcCameraEngine.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

namespace quva {

using orvina::platform::AgoraRtcCameraEngine;

}  // namespace quva
