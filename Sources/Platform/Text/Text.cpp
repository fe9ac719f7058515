/*
 * Text helpers built on two hand-written codecs. The UTF-8 side rests on decodeScalar, which
 * accepts one strictly valid scalar or reports 0, so trimming, validation and repair share one
 * idea of what is valid. The base64 side runs both alphabets through one encoder and one strict
 * decoder, with the alphabet and the padding rule passed in by the public functions. randomUuid
 * stands apart and draws its bytes from OpenSSL. No function keeps state between calls.
 */
#include "Platform/Text/Text.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace orvina::text {
namespace {

// Decodes one scalar at `pos`; returns its length, or 0 when the bytes there are not valid UTF-8.
std::size_t decodeScalar(std::string_view s, std::size_t pos, char32_t& scalar) {
  // `pos` must be below s.size(), since this byte is read unchecked. `scalar` may hold a partial
  // value after a 0 return, so callers test the length first.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    scalar = b0;
    return 1;
  }
  std::size_t length;
  char32_t min;
  // The lead byte gives the length and the payload bits: E2 82 AC starts as 2, becomes 0x82, then
  // 0x20AC. C0 and C1 are left out because they could only begin overlong forms, and leads above
  // F4 because they lie past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, scalar = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, scalar = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, scalar = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    scalar = (scalar << 6) | (b & 0x3F);
  }
  // `min` rejects a value spelled in more bytes than it needs: E0 80 80 decodes to 0, below 0x800.
  // Surrogates and values past U+10FFFF are refused too.
  if (scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
  return length;
}

// Start of the last scalar that ends at `end`, or `end` when the bytes before are not a scalar.
std::size_t lastScalarStart(std::string_view s, std::size_t end, char32_t& scalar) {
  // Tries the last 1 to 4 bytes. The decoded length must equal the bytes tried, so the scalar
  // found stops exactly at `end` and does not run past it.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t start = end - length;
    if (decodeScalar(s, start, scalar) == length) return start;
  }
  return end;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends the encoding to `out`: one resize, then the characters written in place.
void encodeInto(std::string& out, std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  const std::size_t rest = bytes.size() % 3;
  // Five bytes give one full group and a rest of 2: 8 characters with padding, 7 without. The
  // writes below must fill exactly this many.
  const std::size_t length = bytes.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const std::size_t start = out.size();
  out.resize(start + length);
  char* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *to++ = alphabet[v >> 18];
    *to++ = alphabet[(v >> 12) & 63];
    *to++ = alphabet[(v >> 6) & 63];
    *to++ = alphabet[v & 63];
  }
  // One leftover byte fills two characters, the low four bits of the second being zero. decode
  // relies on such spare bits being zero.
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    *to++ = alphabet[v >> 18];
    *to++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *to++ = '=';
      *to++ = '=';
    }
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    *to++ = alphabet[v >> 18];
    *to++ = alphabet[(v >> 12) & 63];
    *to++ = alphabet[(v >> 6) & 63];
    if (pad) *to++ = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  encodeInto(out, bytes, alphabet, pad);
  return out;
}

template <class Bytes>
std::optional<Bytes> decode(std::string_view text, const char* alphabet, bool padRequired) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;

  // At most two '=' are taken as padding; a further one stays in `body` and fails the table
  // lookup.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (padRequired || padding > 0) {
    if (text.size() % 4 != 0) return std::nullopt;
  }
  // A lone last character carries only six bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  if (padding > 0 && (body.size() + padding) % 4 != 0) return std::nullopt;

  Bytes out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : body) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // `bits` counts the bits not yet written out. For "TQ==", 19 then 16 make 1232 with 12 bits;
    // 1232 >> 4 is 77 ('M') and the four bits left are zero. Masking keeps the accumulator small
    // for input of any length. "TR==" would leave 1 and be refused, so each byte sequence has one
    // accepted body.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Bytes::value_type>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  if (accumulator != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trimmed(std::string_view s) {
  std::size_t begin = 0;
  char32_t scalar;
  while (begin < s.size()) {
    const auto length = decodeScalar(s, begin, scalar);
    if (length == 0 || !isWhitespaceOrNewline(scalar)) break;
    begin += length;
  }
  // The front is trimmed first, so text that is all white space leaves `begin` at the end and
  // gives an empty string.
  std::size_t end = s.size();
  while (end > begin) {
    const auto start = lastScalarStart(s, end, scalar);
    if (start == end || start < begin || !isWhitespaceOrNewline(scalar)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

bool isValidUtf8(std::string_view s) {
  char32_t scalar;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto length = decodeScalar(s, pos, scalar);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string_view utf8Prefix(std::string_view utf8, std::size_t maxBytes) {
  if (utf8.size() <= maxBytes) return utf8;
  // Steps back while the first byte cut off is a continuation byte, so a character is dropped
  // whole. A two-byte character with `maxBytes` 1 gives an empty prefix. Input must already be
  // valid UTF-8 for the promise to hold.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return utf8.substr(0, cut);
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t scalar;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto length = decodeScalar(s, pos, scalar);
    // Only one byte is skipped, so decoding can resume at the next valid scalar. A cut-off E2 82
    // before "A" becomes two U+FFFD and then "A". The result can outgrow the reserved size, as
    // each replacement takes three bytes.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(s.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::string randomUuid(UuidCase letterCase) {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random source unavailable");
  }
  // The high half of byte 6 becomes the version digit 4, and the top two bits of byte 8 become 10,
  // so that digit is 8, 9, A or B. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const char* digits = letterCase == UuidCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kBase64, true); }

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) { encodeInto(out, bytes, kBase64, true); }

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  return decode<std::vector<std::uint8_t>>(text, kBase64, true);
}

std::optional<std::string> base64DecodeToString(std::string_view text) { return decode<std::string>(text, kBase64, true); }

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) { return encode(bytes, kBase64Url, false); }

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
  return decode<std::vector<std::uint8_t>>(text, kBase64Url, false);
}

}  // namespace orvina::text
