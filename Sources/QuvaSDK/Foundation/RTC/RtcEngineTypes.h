#pragma once

// The RTC engine's API moved below the SDK, to Platform/RtcEngine; this path stays so that code
// written against it keeps compiling, with the names brought into the SDK's namespace.

#include "Platform/RtcEngine/RtcEngineTypes.h"

namespace quva {

using orvina::platform::RtcEngineStatus;
using orvina::platform::RtcUid;
using orvina::platform::RtcChannelProfile;
using orvina::platform::RtcClientRole;
using orvina::platform::RtcNetworkQuality;
using orvina::platform::RtcConnectionState;
using orvina::platform::RtcRemoteVideoState;
using orvina::platform::RtcRemoteVideoStateReason;
using orvina::platform::RtcUserOfflineReason;
using orvina::platform::RtcVideoSourceType;
using orvina::platform::RtcLocalVideoStreamState;
using orvina::platform::RtcQualityAdaptIndication;
using orvina::platform::RtcMediaDeviceType;
using orvina::platform::RtcOrientationMode;
using orvina::platform::RtcMirrorMode;
using orvina::platform::RtcDegradationPreference;
using orvina::platform::RtcRenderMode;
using orvina::platform::RtcExternalVideoSourceKind;
using orvina::platform::RtcAudioTrackType;
using orvina::platform::RtcVideoPixelFormat;
using orvina::platform::RtcVideoFormatPreference;
using orvina::platform::RtcVideoFramePosition;
using orvina::platform::RtcVideoFrameProcessMode;
using orvina::platform::RtcAudioFramePosition;
using orvina::platform::RtcEngineConfig;
using orvina::platform::RtcConnection;
using orvina::platform::RtcChannelMediaOptions;
using orvina::platform::RtcUserInfo;
using orvina::platform::RtcDataStreamConfig;
using orvina::platform::RtcVideoEncoderConfiguration;
using orvina::platform::RtcCameraCapturerConfiguration;
using orvina::platform::RtcVideoView;
using orvina::platform::RtcVideoFrameSink;
using orvina::platform::RtcVideoCanvas;
using orvina::platform::RtcAudioTrackConfig;
using orvina::platform::RtcExternalVideoFrame;
using orvina::platform::RtcOutputVideoFrame;
using orvina::platform::RtcEngineAudioFrame;
using orvina::platform::RtcLocalVideoStats;
using orvina::platform::RtcRemoteVideoStats;
namespace rtc_remote_user_state = orvina::platform::rtc_remote_user_state;

}  // namespace quva
