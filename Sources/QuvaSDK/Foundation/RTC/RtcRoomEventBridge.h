#pragma once

#include "QuvaSDK/Foundation/RTC/RtcEngineDelegate.h"
#include "QuvaSDK/Foundation/RTC/RtcStatistics.h"

#include <functional>
#include <string>
#include <variant>

namespace quva {

// The engine delegate of one channel connection: turns the connection, remote-user, quality and
// statistics callbacks into Events for its room. Stateless; the handler runs synchronously on the
// engine's calling thread (any thread), so it should only enqueue. Lives as long as its room keeps it.
class RtcRoomEventBridge final : public RtcEngineDelegate {
 public:
  struct Joined {
    RtcUid uid = 0;
    friend bool operator==(const Joined&, const Joined&) = default;
  };
  struct Account {
    RtcUid uid = 0;
    std::string account;
    friend bool operator==(const Account&, const Account&) = default;
  };
  struct Publication {
    RtcUid uid = 0;
    bool published = false;
    friend bool operator==(const Publication&, const Publication&) = default;
  };
  struct UserJoined {
    RtcUid uid = 0;
    friend bool operator==(const UserJoined&, const UserJoined&) = default;
  };
  struct Failure {
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  struct Quality {
    RtcQualityLevel uplink = RtcQualityLevel::unknown;
    RtcQualityLevel downlink = RtcQualityLevel::unknown;
    friend bool operator==(const Quality&, const Quality&) = default;
  };
  struct LocalStats {
    UplinkVideoStatistics statistics;
    RtcQualityAdaptIndication adaptation = RtcQualityAdaptIndication::none;
    int encodedWidth = 0;
    int encodedHeight = 0;
    int encoderOutputFrameRate = 0;
    friend bool operator==(const LocalStats&, const LocalStats&) = default;
  };
  struct RemoteStats {
    RtcUid uid = 0;
    DownlinkVideoStatistics statistics;  // with an empty user id: the room knows the account
    friend bool operator==(const RemoteStats&, const RemoteStats&) = default;
  };
  using Event = std::variant<Joined, Account, Publication, UserJoined, Failure, Quality, LocalStats, RemoteStats>;
  using Handler = std::function<void(Event)>;

  explicit RtcRoomEventBridge(Handler handler) : handler_(std::move(handler)) {}

  void onJoinChannelSuccess(const std::string& channel, RtcUid uid, int elapsedMs) override;
  void onUserInfoUpdated(RtcUid uid, const RtcUserInfo& info) override;
  void onUserJoined(RtcUid uid, int elapsedMs) override;
  void onUserOffline(RtcUid uid, RtcUserOfflineReason reason) override;
  void onUserMuteVideo(bool muted, RtcUid uid) override;
  void onUserEnableVideo(bool enabled, RtcUid uid) override;
  void onUserEnableLocalVideo(bool enabled, RtcUid uid) override;
  void onRemoteUserStateChanged(RtcUid uid, std::uint32_t state) override;
  void onRemoteVideoStateChanged(RtcUid uid, RtcRemoteVideoState state, RtcRemoteVideoStateReason reason,
                                 int elapsedMs) override;
  void onConnectionStateChanged(RtcConnectionState state, int reason) override;
  void onRequestToken() override;
  void onError(int errorCode) override;
  void onNetworkQuality(RtcUid uid, RtcNetworkQuality txQuality, RtcNetworkQuality rxQuality) override;
  void onLocalVideoStats(const RtcLocalVideoStats& stats, RtcVideoSourceType sourceType) override;
  void onRemoteVideoStats(const RtcRemoteVideoStats& stats) override;

  // The text of the error record: "声网 RTC 错误 (Agora RTC Error)\n└─ <code>".
  static std::string errorRecordText(int errorCode);

 private:
  const Handler handler_;
};

}  // namespace quva
