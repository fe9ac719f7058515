/*
 * Translates engine callbacks into the events a room's handler takes, at most one event per
 * callback. Several callbacks about a remote user's video end in the same publication event, and
 * no earlier value is remembered, so the handler can receive repeats for one user. Users are
 * identified by engine uid; the account event links a uid to its account name. Engine errors are
 * only logged and produce no event.
 */
#include "QuvaSDK/Foundation/RTC/RtcRoomEventBridge.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/RTC/RtcLogTitles.h"
#include "QuvaSDK/Foundation/RTC/RtcErrorMessages.h"

namespace quva {

void RtcRoomEventBridge::onJoinChannelSuccess(const std::string&, RtcUid uid, int) { handler_(Joined{uid}); }

void RtcRoomEventBridge::onUserInfoUpdated(RtcUid uid, const RtcUserInfo& info) {
  // Without an account name there is nothing to link the uid to, so the callback is dropped.
  if (info.userAccount.empty()) return;
  handler_(Account{uid, info.userAccount});
}

void RtcRoomEventBridge::onUserJoined(RtcUid uid, int) { handler_(UserJoined{uid}); }

// Leaving counts as unpublishing, whatever the reason.
void RtcRoomEventBridge::onUserOffline(RtcUid uid, RtcUserOfflineReason) { handler_(Publication{uid, false}); }

void RtcRoomEventBridge::onUserMuteVideo(bool muted, RtcUid uid) { handler_(Publication{uid, !muted}); }

void RtcRoomEventBridge::onUserEnableVideo(bool enabled, RtcUid uid) { handler_(Publication{uid, enabled}); }

void RtcRoomEventBridge::onUserEnableLocalVideo(bool enabled, RtcUid uid) { handler_(Publication{uid, enabled}); }

void RtcRoomEventBridge::onRemoteUserStateChanged(RtcUid uid, std::uint32_t state) {
  namespace bits = rtc_remote_user_state;
  // The mask removes unrelated state bits before the comparison. Published therefore needs both
  // enabled bits set and the muted bit clear: with all three set, the masked value differs from
  // publishing and the result is false.
  constexpr auto mask = bits::videoMuted | bits::videoEnabled | bits::localVideoEnabled;
  constexpr auto publishing = bits::videoEnabled | bits::localVideoEnabled;
  handler_(Publication{uid, (state & mask) == publishing});
}

void RtcRoomEventBridge::onRemoteVideoStateChanged(RtcUid uid, RtcRemoteVideoState state,
                                                   RtcRemoteVideoStateReason reason, int) {
  // Other states unpublish only when the reason is a remote mute or the user going offline. A
  // change for another reason sends nothing, so the room keeps the publication value it was last
  // given.
  if (state == RtcRemoteVideoState::starting || state == RtcRemoteVideoState::decoding) {
    handler_(Publication{uid, true});
  } else if (reason == RtcRemoteVideoStateReason::remoteMuted || reason == RtcRemoteVideoStateReason::remoteOffline) {
    handler_(Publication{uid, false});
  }
}

void RtcRoomEventBridge::onConnectionStateChanged(RtcConnectionState state, int reason) {
  // Only the final failure is reported; the other connection states send no event.
  if (state != RtcConnectionState::failed) return;
  handler_(Failure{std::string(rtc_messages::kConnectionFailedPrefix) + std::to_string(reason)});
}

void RtcRoomEventBridge::onRequestToken() { handler_(Failure{std::string(rtc_messages::kTokenExpired)}); }

std::string RtcRoomEventBridge::errorRecordText(int errorCode) {
  return LogRecord(std::string(rtc_log::kEngineError)).bare(std::to_string(errorCode)).text();
}

void RtcRoomEventBridge::onError(int errorCode) {
  static const QuvaLogger logger("RTC");
  logger.write(QuvaLogger::Level::error, [&] { return errorRecordText(errorCode); }, QuvaLoggerOption::business);
}

void RtcRoomEventBridge::onNetworkQuality(RtcUid uid, RtcNetworkQuality txQuality, RtcNetworkQuality rxQuality) {
  if (uid != 0) return;  // only the local user's own quality counts
  handler_(Quality{RtcQualityConverter::convertLevel(txQuality), RtcQualityConverter::convertLevel(rxQuality)});
}

void RtcRoomEventBridge::onLocalVideoStats(const RtcLocalVideoStats& stats, RtcVideoSourceType) {
  handler_(LocalStats{RtcQualityConverter::uplinkVideoStatistics(stats), stats.qualityAdaptIndication,
                      stats.encodedFrameWidth, stats.encodedFrameHeight, stats.encoderOutputFrameRate});
}

void RtcRoomEventBridge::onRemoteVideoStats(const RtcRemoteVideoStats& stats) {
  handler_(RemoteStats{stats.uid, RtcQualityConverter::downlinkVideoStatistics({}, stats)});
}

}  // namespace quva
