#pragma once

// The framing between loopback RTC engines and the room hub: every message is a 32-bit
// little-endian body length followed by the body, whose first byte is the message type. Media
// travels raw (NV12 pictures, 16-bit PCM). Every length read from the socket is bounded.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::platform::rtc_loopback {

// The largest body either side accepts: room for a 4096x2304 NV12 picture and its header.
inline constexpr std::uint32_t kMaxBodyBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kHeaderBytes = 4;
// The largest body a hub accepts before the connection has joined: a join request (four texts of at
// most kMaxTextBytes, their lengths and a few flags) fits well within it.
inline constexpr std::uint32_t kMaxJoinBodyBytes = 8u * 1024;
inline constexpr std::int32_t kMaxPictureSide = 4096;
inline constexpr std::int32_t kMaxAudioSamples = 4800;  // 100 ms at 48 kHz
inline constexpr std::size_t kMaxTextBytes = 1024;

enum class MessageType : std::uint8_t {
  // Engine to hub.
  join = 1,
  publish = 2,
  muteRemote = 3,
  video = 4,
  audio = 5,
  data = 6,
  // Hub to engine.
  joinReply = 20,
  userJoined = 21,
  userOffline = 22,
  publication = 23,
  tokenExpired = 24,
};

// Why the hub refused or ended a connection; the values are the connection-state reasons the engine
// reports with its "failed" state.
enum class RefusalReason : std::int32_t {
  none = 0,
  invalidAppId = 6,
  invalidToken = 8,
  tokenExpired = 9,
  rejected = 10,
  duplicateAccount = 19,
};

enum class MediaKind : std::uint8_t { video = 0, audio = 1 };

struct JoinRequest {
  std::string appId;
  std::string channelId;
  std::string userAccount;
  std::string token;
  bool publishVideo = false;
  bool publishAudio = false;
  // Whether remote media flows without an explicit unmute (otherwise only after one).
  bool autoSubscribeVideo = true;
  bool autoSubscribeAudio = true;
};

struct JoinReply {
  RefusalReason refusal = RefusalReason::none;
  std::uint64_t uid = 0;
};

struct Publish {
  std::uint64_t uid = 0;  // the publisher; 0 from an engine (the hub knows who sent it)
  bool video = false;
  bool audio = false;
};

struct UserJoined {
  std::uint64_t uid = 0;
  std::string userAccount;
  bool video = false;
  bool audio = false;
};

struct UserOffline {
  std::uint64_t uid = 0;
  bool dropped = false;  // the connection was lost rather than closed by a leave
};

struct MuteRemote {
  std::uint64_t uid = 0;
  MediaKind kind = MediaKind::video;
  bool mute = false;
};

// A media or data packet. `senderUid` is 0 from an engine; the hub fills it in when forwarding.
// `sendTimeNs` is the sender's monotonic clock: one machine, so receivers can subtract it.
struct MediaHeader {
  std::uint64_t senderUid = 0;
  std::uint64_t sequence = 0;
  std::int64_t sendTimeNs = 0;
  std::int64_t presentationNs = 0;
  std::int32_t width = 0;   // video: picture width; audio: samples; data: stream id
  std::int32_t height = 0;  // video: picture height; audio: sample rate
};

// A parsed body. Payload bytes stay in the body's storage.
struct Message {
  MessageType type{};
  JoinRequest join;
  JoinReply joinReply;
  Publish publish;
  UserJoined userJoined;
  UserOffline userOffline;
  MuteRemote muteRemote;
  MediaHeader media;
  std::span<const std::uint8_t> payload;
};

// Encoders: each returns a complete message (length prefix included).
std::vector<std::uint8_t> encodeJoin(const JoinRequest& request);
std::vector<std::uint8_t> encodeJoinReply(const JoinReply& reply);
std::vector<std::uint8_t> encodePublish(MessageType type, const Publish& publish);  // publish or publication
std::vector<std::uint8_t> encodeUserJoined(const UserJoined& joined);
std::vector<std::uint8_t> encodeUserOffline(const UserOffline& offline);
std::vector<std::uint8_t> encodeMuteRemote(const MuteRemote& mute);
std::vector<std::uint8_t> encodeTokenExpired();
// A video, audio or data packet; `payload` is copied once into the message.
std::vector<std::uint8_t> encodeMedia(MessageType type, const MediaHeader& header,
                                      std::span<const std::uint8_t> payload);
// A video, audio or data packet whose last `payloadBytes` bytes are left zeroed for the caller to
// fill in place, so a picture is written once, straight into the message.
std::vector<std::uint8_t> encodeMediaShell(MessageType type, const MediaHeader& header, std::size_t payloadBytes);
// The same shell written into `message`, whose storage is reused: the payload's bytes are whatever
// `message` held there (the caller overwrites them all), so a reused buffer is not cleared first.
void encodeMediaShellInto(std::vector<std::uint8_t>& message, MessageType type, const MediaHeader& header,
                          std::size_t payloadBytes);
// The bytes of a media body that come before its sequence: the type and the sender's uid.
inline constexpr std::size_t kSenderPrefixBytes = 9;
// The start of the same packet with the sender's uid written in: the length prefix, the type and the
// uid. The packet goes on with `body` from kSenderPrefixBytes, so the payload need not be copied.
// `body` is a parsed media body (longer than kSenderPrefixBytes).
std::vector<std::uint8_t> restampedHead(std::span<const std::uint8_t> body, std::uint64_t senderUid);
// The same packet with the sender's uid written in, as one message; the payload is copied once.
std::vector<std::uint8_t> restampSender(std::span<const std::uint8_t> body, std::uint64_t senderUid);

// Messages from this size on carry pictures worth keeping buffers for; smaller ones are allocated
// afresh.
inline constexpr std::size_t kPictureMessageBytes = 64 * 1024;
// Room for a full HD NV12 picture and its media header: what a buffer reused for pictures is made
// for at least, so that pictures of any size up to full HD reuse the same memory.
inline constexpr std::size_t kReusedPictureBytes = 1920 * 1080 * 3 / 2 + 256;
// Gives `bytes` room for at least `capacity` bytes, keeping its contents, and writes the whole room
// once when it grows. Memory is faulted in when first written: a picture of a few megabytes is
// hundreds of page faults, tens of milliseconds on a loaded machine, and a buffer reused for
// pictures of changing size must not meet fresh pages while a frame waits for it.
void reserveResident(std::vector<std::uint8_t>& bytes, std::size_t capacity);

// The body length of a header; none when it is zero or above kMaxBodyBytes.
std::optional<std::uint32_t> bodyLength(std::span<const std::uint8_t, kHeaderBytes> header);
// Parses a body (without its length prefix); none when it is malformed, truncated, has trailing
// bytes or any length in it exceeds its bound.
std::optional<Message> parse(std::span<const std::uint8_t> body);

}  // namespace orvina::platform::rtc_loopback
