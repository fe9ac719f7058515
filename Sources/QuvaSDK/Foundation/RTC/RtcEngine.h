#pragma once

// The RTC engine's API moved below the SDK, to Platform/RtcEngine; this path stays so that code
// written against it keeps compiling, with the names brought into the SDK's namespace.

#include "Platform/RtcEngine/RtcEngine.h"
#include "QuvaSDK/Foundation/RTC/AgoraRtcCameraEngine.h"
#include "QuvaSDK/Foundation/RTC/AgoraRtcRoomEngine.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineDelegate.h"

namespace quva {

using orvina::platform::RtcEngine;
using orvina::platform::RtcEngineProvider;

}  // namespace quva
