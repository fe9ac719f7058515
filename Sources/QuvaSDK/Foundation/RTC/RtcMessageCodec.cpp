/*
 * Cuts a room message into packets for the data stream. encode checks size and encoding first,
 * returns a short text untouched, and otherwise walks the text scalar by scalar, closing a piece
 * before its escaped size would pass the limit. The pieces stay views into the caller's text until
 * they are wrapped in JSON under one shared id. A failure throws, so a partial packet list is not
 * returned.
 */
#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"

#include "Platform/Json/JsonText.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <string>

namespace quva {
namespace {

// Holds only for the lead byte of valid UTF-8: 0xE2 gives 3, but a continuation byte such as 0x80
// would count as 2, so encode validates first.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::string fragmentId() {
  std::string id;
  for (const char c : orvina::text::randomUuid(orvina::text::UuidCase::upper)) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

}  // namespace

std::size_t RtcMessageCodec::escapedLength(char32_t scalar, std::size_t length) {
  switch (scalar) {
    case '"': case '\\': case '/': case '\b': case '\f': case '\n': case '\r': case '\t':
      return 2;
    default:
      return scalar < 0x20 ? 6 : length;
  }
}

std::vector<RtcPacket> RtcMessageCodec::encode(std::string_view message) {
  if (message.empty() || message.size() > kMaxMessageBytes) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "RTC room message must contain between 1 and 262144 bytes");
  }
  if (!orvina::text::isValidUtf8(message)) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "RTC room message must be valid UTF-8 text");
  }
  if (message.size() <= kMaxUnfragmentedBytes) return {RtcPacket(message.begin(), message.end())};

  // Walk whole scalars; the text is valid UTF-8, so the lead byte gives each length.
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  std::size_t pieceEscaped = 0;
  for (std::size_t pos = 0; pos < message.size();) {
    const auto lead = static_cast<unsigned char>(message[pos]);
    const std::size_t length = utf8Length(lead);
    const std::size_t escaped = length == 1 ? escapedLength(lead, 1) : length;  // only ASCII is escaped
    // Tested before adding: a piece at 599 closes there when a three-byte scalar follows, and that
    // scalar opens the next piece.
    if (pieceEscaped + escaped > kMaxFragmentDataBytes) {
      pieces.push_back(message.substr(pieceStart, pos - pieceStart));
      pieceStart = pos;
      pieceEscaped = 0;
    }
    pieceEscaped += escaped;
    pos += length;
  }
  if (pieceStart < message.size()) pieces.push_back(message.substr(pieceStart));

  // Escaping can pass this limit within the byte limit: 262144 quotes fit 300 to a piece and need
  // 874 pieces.
  if (pieces.size() > kMaxFragments) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "RTC room message contains too many fragments");
  }

  const std::string eventId = fragmentId();
  std::vector<RtcPacket> packets;
  packets.reserve(pieces.size());
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    orvina::json::OrderedJson fragment;
    fragment["event"] = kFragmentEvent;
    fragment["eventId"] = eventId;
    fragment["index"] = index;
    fragment["count"] = pieces.size();
    fragment["data"] = std::string(pieces[index]);
    std::string error;
    // Slash escaping must stay on, because escapedLength counts '/' as two bytes.
    const auto text = orvina::json::write(fragment, {.escapeSlashes = true}, &error);
    if (!text) throw QuvaError(QuvaErrorCode::internalError, error);
    packets.emplace_back(text->begin(), text->end());
  }
  return packets;
}

}  // namespace quva
