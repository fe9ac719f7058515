/*
 * Turns the loopback protocol's messages into bytes and back. Each encode function fills a Writer,
 * which keeps room for a length header, puts the type byte first and patches the length in at the
 * end. For incoming bytes, bodyLength() checks the header and parse() reads the body through a
 * Reader that remembers a failure. Integers are little-endian and fields carry no tags, so an
 * encoder and its case in parse() must agree on order and width.
 */
#include "Platform/RtcLoopback/LoopbackWire.h"

#include <cstring>

namespace orvina::platform::rtc_loopback {
namespace {

class Writer {
 public:
  explicit Writer(MessageType type, std::size_t reserve = 64) {
    bytes_.reserve(kHeaderBytes + 1 + reserve);
    // Holds the header's place with zeros, as the length is known only in finish().
    bytes_.resize(kHeaderBytes);
    u8(std::uint8_t(type));
  }
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) {
    // Low byte first, whatever the host's byte order: 300 becomes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) bytes_.push_back(std::uint8_t(value >> (8 * i)));
  }
  void u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(std::uint8_t(value >> (8 * i)));
  }
  void i32(std::int32_t value) { u32(std::uint32_t(value)); }
  void i64(std::int64_t value) { u64(std::uint64_t(value)); }
  void flag(bool value) { u8(value ? 1 : 0); }
  // Text beyond kMaxTextBytes is cut, counted in bytes rather than characters, because
  // Reader::text() fails on anything longer and the whole message would be lost.
  void text(std::string_view value) {
    const auto size = std::min(value.size(), kMaxTextBytes);
    u32(std::uint32_t(size));
    bytes_.insert(bytes_.end(), value.begin(), value.begin() + std::ptrdiff_t(size));
  }
  // Has the layout of blob(), a 4-byte size and then the bytes, so the parser cannot tell the two
  // apart.
  void zeroes(std::size_t size) {
    u32(std::uint32_t(size));
    bytes_.resize(bytes_.size() + size);
  }
  void blob(std::span<const std::uint8_t> value) {
    u32(std::uint32_t(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  // Callable only on an rvalue, since it moves the buffer out and leaves the writer spent. The
  // length counts the type byte and the fields, but not the header itself.
  std::vector<std::uint8_t> finish() && {
    const auto length = std::uint32_t(bytes_.size() - kHeaderBytes);
    for (std::size_t i = 0; i < kHeaderBytes; ++i) bytes_[i] = std::uint8_t(length >> (8 * i));
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Decodes fields in sequence with a sticky failure flag. After a failure, later reads yield zeros
// or empty values and the offset stays put, so parse() can read a message's fields without
// checking each one and test once at the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && offset_ == bytes_.size(); }
  std::uint8_t u8() { return std::uint8_t(little(1)); }
  std::uint32_t u32() { return std::uint32_t(little(4)); }
  std::uint64_t u64() { return little(8); }
  std::int32_t i32() { return std::int32_t(u32()); }
  std::int64_t i64() { return std::int64_t(u64()); }
  bool flag() {
    const auto value = u8();
    if (value > 1) ok_ = false;
    return value == 1;
  }
  std::string text() {
    const auto size = u32();
    // Clearing ok_ first makes take() return nothing, so text with an oversized length is never
    // copied.
    if (size > kMaxTextBytes) ok_ = false;
    const auto bytes = take(size);
    return {bytes.begin(), bytes.end()};
  }
  // The span points into the reader's input and is valid only as long as those bytes are.
  std::span<const std::uint8_t> blob() { return take(u32()); }

 private:
  std::span<const std::uint8_t> take(std::size_t size) {
    // offset_ never exceeds the size, so this subtraction cannot wrap, whereas offset_ + size
    // could where std::size_t has 32 bits.
    if (!ok_ || size > bytes_.size() - offset_) {
      ok_ = false;
      return {};
    }
    const auto result = bytes_.subspan(offset_, size);
    offset_ += size;
    return result;
  }
  std::uint64_t little(std::size_t size) {
    const auto bytes = take(size);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

// The sender's uid must stay first, right after the type byte, because restampedHead() replaces it
// at that position. The fields take 40 bytes: four of 8 and two of 4.
void writeMediaHeader(Writer& writer, const MediaHeader& header) {
  writer.u64(header.senderUid);
  writer.u64(header.sequence);
  writer.i64(header.sendTimeNs);
  writer.i64(header.presentationNs);
  writer.i32(header.width);
  writer.i32(header.height);
}

MediaHeader readMediaHeader(Reader& reader) {
  MediaHeader header;
  header.senderUid = reader.u64();
  header.sequence = reader.u64();
  header.sendTimeNs = reader.i64();
  header.presentationNs = reader.i64();
  header.width = reader.i32();
  header.height = reader.i32();
  return header;
}

}  // namespace

std::vector<std::uint8_t> encodeJoin(const JoinRequest& request) {
  Writer writer(MessageType::join);
  writer.text(request.appId);
  writer.text(request.channelId);
  writer.text(request.userAccount);
  writer.text(request.token);
  writer.flag(request.publishVideo);
  writer.flag(request.publishAudio);
  writer.flag(request.autoSubscribeVideo);
  writer.flag(request.autoSubscribeAudio);
  return std::move(writer).finish();
}

std::vector<std::uint8_t> encodeJoinReply(const JoinReply& reply) {
  Writer writer(MessageType::joinReply);
  writer.i32(std::int32_t(reply.refusal));
  writer.u64(reply.uid);
  return std::move(writer).finish();
}

// Serves both publish and publication, which share one layout and differ only in the type byte.
std::vector<std::uint8_t> encodePublish(MessageType type, const Publish& publish) {
  Writer writer(type);
  writer.u64(publish.uid);
  writer.flag(publish.video);
  writer.flag(publish.audio);
  return std::move(writer).finish();
}

std::vector<std::uint8_t> encodeUserJoined(const UserJoined& joined) {
  Writer writer(MessageType::userJoined);
  writer.u64(joined.uid);
  writer.text(joined.userAccount);
  writer.flag(joined.video);
  writer.flag(joined.audio);
  return std::move(writer).finish();
}

std::vector<std::uint8_t> encodeUserOffline(const UserOffline& offline) {
  Writer writer(MessageType::userOffline);
  writer.u64(offline.uid);
  writer.flag(offline.dropped);
  return std::move(writer).finish();
}

std::vector<std::uint8_t> encodeMuteRemote(const MuteRemote& mute) {
  Writer writer(MessageType::muteRemote);
  writer.u64(mute.uid);
  writer.u8(std::uint8_t(mute.kind));
  writer.flag(mute.mute);
  return std::move(writer).finish();
}

std::vector<std::uint8_t> encodeTokenExpired() { return Writer(MessageType::tokenExpired).finish(); }

std::vector<std::uint8_t> encodeMedia(MessageType type, const MediaHeader& header,
                                      std::span<const std::uint8_t> payload) {
  // 48 covers the 40-byte media header and the 4-byte payload size, so the buffer need not grow
  // while it is filled.
  Writer writer(type, 48 + payload.size());
  writeMediaHeader(writer, header);
  writer.blob(payload);
  return std::move(writer).finish();
}

// Gives the message encodeMedia() would make from an all-zero payload. The payload area is the
// last payloadBytes bytes of the result.
std::vector<std::uint8_t> encodeMediaShell(MessageType type, const MediaHeader& header, std::size_t payloadBytes) {
  Writer writer(type, 48 + payloadBytes);
  writeMediaHeader(writer, header);
  writer.zeroes(payloadBytes);
  return std::move(writer).finish();
}

// Builds the shell in the caller's buffer, which keeps its storage when its capacity suffices.
// Payload bytes left from earlier use are not cleared, so the caller must overwrite all of them.
void encodeMediaShellInto(std::vector<std::uint8_t>& message, MessageType type, const MediaHeader& header,
                          std::size_t payloadBytes) {
  Writer writer(type);
  writeMediaHeader(writer, header);
  writer.u32(std::uint32_t(payloadBytes));
  auto head = std::move(writer).finish();
  // finish() counted only the head, so the length is worked out again with the payload: for 100
  // payload bytes it is 1 + 40 + 4 + 100 = 145.
  const auto length = std::uint32_t(head.size() - kHeaderBytes + payloadBytes);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) head[i] = std::uint8_t(length >> (8 * i));
  message.resize(head.size() + payloadBytes);
  std::memcpy(message.data(), head.data(), head.size());
}

void reserveResident(std::vector<std::uint8_t>& bytes, std::size_t capacity) {
  if (bytes.capacity() >= capacity) return;
  const auto size = bytes.size();
  bytes.reserve(capacity);
  // Zero-filling up to the new capacity is the write that brings its pages in.
  bytes.resize(bytes.capacity());
  // Shrinking a vector's size does not reduce its capacity, so the memory just written stays with
  // it and the contents are as before.
  bytes.resize(size);
}

// Returns only the header, the type byte and the new uid. The length is that of the whole body, so
// the bytes from kSenderPrefixBytes onward must follow to complete the message; the payload need
// not be copied for that.
std::vector<std::uint8_t> restampedHead(std::span<const std::uint8_t> body, std::uint64_t senderUid) {
  std::vector<std::uint8_t> head(kHeaderBytes + kSenderPrefixBytes);
  const auto length = std::uint32_t(body.size());
  for (std::size_t i = 0; i < kHeaderBytes; ++i) head[i] = std::uint8_t(length >> (8 * i));
  head[kHeaderBytes] = body.empty() ? 0 : body[0];
  for (std::size_t i = 0; i < 8; ++i) head[kHeaderBytes + 1 + i] = std::uint8_t(senderUid >> (8 * i));
  return head;
}

// Makes one contiguous message instead, with its own copy of the body. It suits only types whose
// first field is a uid, as the eight bytes after the type byte are overwritten.
std::vector<std::uint8_t> restampSender(std::span<const std::uint8_t> body, std::uint64_t senderUid) {
  std::vector<std::uint8_t> message(kHeaderBytes + body.size());
  const auto length = std::uint32_t(body.size());
  for (std::size_t i = 0; i < kHeaderBytes; ++i) message[i] = std::uint8_t(length >> (8 * i));
  std::memcpy(message.data() + kHeaderBytes, body.data(), body.size());
  // A shorter body has no complete uid to replace and is passed on unchanged behind its length.
  if (body.size() >= kSenderPrefixBytes) {
    const auto head = restampedHead(body, senderUid);
    std::memcpy(message.data(), head.data(), head.size());
  }
  return message;
}

std::optional<std::uint32_t> bodyLength(std::span<const std::uint8_t, kHeaderBytes> header) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kHeaderBytes; ++i) length |= std::uint32_t(header[i]) << (8 * i);
  // A body holds at least its type byte, so zero is invalid. The upper limit lets a caller reject
  // a length before allocating for it.
  if (length == 0 || length > kMaxBodyBytes) return std::nullopt;
  return length;
}

// Returns a message only if the whole body fits its type's layout. An empty body also ends in
// none, because the first read already fails.
std::optional<Message> parse(std::span<const std::uint8_t> body) {
  Reader reader(body);
  Message message;
  message.type = MessageType(reader.u8());
  switch (message.type) {
    case MessageType::join:
      message.join.appId = reader.text();
      message.join.channelId = reader.text();
      message.join.userAccount = reader.text();
      message.join.token = reader.text();
      message.join.publishVideo = reader.flag();
      message.join.publishAudio = reader.flag();
      message.join.autoSubscribeVideo = reader.flag();
      message.join.autoSubscribeAudio = reader.flag();
      break;
    case MessageType::joinReply:
      message.joinReply.refusal = RefusalReason(reader.i32());
      message.joinReply.uid = reader.u64();
      break;
    case MessageType::publish:
    case MessageType::publication:
      message.publish.uid = reader.u64();
      message.publish.video = reader.flag();
      message.publish.audio = reader.flag();
      break;
    case MessageType::userJoined:
      message.userJoined.uid = reader.u64();
      message.userJoined.userAccount = reader.text();
      message.userJoined.video = reader.flag();
      message.userJoined.audio = reader.flag();
      break;
    case MessageType::userOffline:
      message.userOffline.uid = reader.u64();
      message.userOffline.dropped = reader.flag();
      break;
    case MessageType::muteRemote: {
      message.muteRemote.uid = reader.u64();
      const auto kind = reader.u8();
      // Checked before the cast so that no value outside the two kinds gets into the message.
      if (kind > 1) return std::nullopt;
      message.muteRemote.kind = MediaKind(kind);
      message.muteRemote.mute = reader.flag();
      break;
    }
    case MessageType::tokenExpired:
      break;
    case MessageType::video:
    case MessageType::audio:
    case MessageType::data:
      message.media = readMediaHeader(reader);
      message.payload = reader.blob();
      break;
    default:
      return std::nullopt;
  }
  // Catches failed reads and leftover bytes alike: a userOffline body is 1 + 8 + 1 = 10 bytes, so
  // 9 or 11 are refused.
  if (!reader.atEnd()) return std::nullopt;
  return message;
}

}  // namespace orvina::platform::rtc_loopback
