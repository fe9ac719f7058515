#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/RTC/RtcStatistics.h"

#include <cstdint>
#include <string>
#include <variant>

namespace quva {

// A request for native camera capture through the engine's own camera. A value.
struct RtcCameraConfiguration {
  std::string deviceID;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frameRate = 0;
  friend bool operator==(const RtcCameraConfiguration&, const RtcCameraConfiguration&) = default;
};

enum class EncoderPreference { automatic, maintainFramerate, maintainQuality };

// The uplink encoder request. A value; bitrates in kbps.
struct VideoEncodingConfiguration {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frameRate = 0;
  std::int64_t minimumBitrate = 0;
  std::int64_t maximumBitrate = 0;
  EncoderPreference encoderPreference = EncoderPreference::automatic;
  friend bool operator==(const VideoEncodingConfiguration&, const VideoEncodingConfiguration&) = default;
};

// What a room is joined with: the channel, the local user's account in it and the room token.
struct RoomJoinConfiguration {
  std::string roomID;
  std::string userAccount;
  std::string token;
  friend bool operator==(const RoomJoinConfiguration&, const RoomJoinConfiguration&) = default;
};

// What a room reports to its listener. A value.
struct RtcRoomEvent {
  // Whether a remote user's video is published.
  struct Publication {
    std::string userID;
    bool published = false;
    friend bool operator==(const Publication&, const Publication&) = default;
  };
  struct Failure {
    QuvaError error;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  struct Quality {
    RtcQualityLevel uplink = RtcQualityLevel::unknown;
    RtcQualityLevel downlink = RtcQualityLevel::unknown;
    friend bool operator==(const Quality&, const Quality&) = default;
  };
  struct UplinkStatistics {
    UplinkVideoStatistics statistics;
    friend bool operator==(const UplinkStatistics&, const UplinkStatistics&) = default;
  };
  struct DownlinkStatistics {
    DownlinkVideoStatistics statistics;
    friend bool operator==(const DownlinkStatistics&, const DownlinkStatistics&) = default;
  };
  // The local encoder adapted its quality down (limited) or back up.
  struct Performance {
    bool limited = false;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    friend bool operator==(const Performance&, const Performance&) = default;
  };
  // The local user has joined the channel.
  struct Joined {
    friend bool operator==(const Joined&, const Joined&) = default;
  };

  std::variant<Publication, Failure, Quality, UplinkStatistics, DownlinkStatistics, Performance, Joined> value;
  friend bool operator==(const RtcRoomEvent&, const RtcRoomEvent&) = default;
};

}  // namespace quva
