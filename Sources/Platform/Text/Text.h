#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::text {

// True for the Unicode white-space and line-break scalars: U+0009...U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000...U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhitespaceOrNewline(char32_t scalar);

// Removes white space and line breaks (the set above) from both ends of UTF-8 text. Bytes that are
// not valid UTF-8 are never removed.
std::string trimmed(std::string_view utf8);

bool isValidUtf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// The longest start of UTF-8 text of at most `maxBytes` that ends between two characters.
std::string_view utf8Prefix(std::string_view utf8, std::size_t maxBytes);

// A random (version 4) UUID in its 36-character form, from the system's secure random source.
enum class UuidCase { upper, lower };
std::string randomUuid(UuidCase letterCase = UuidCase::upper);

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Appends the base64 encoding of `bytes` to `out`, for text built in one reserved string.
void appendBase64(std::string& out, std::span<const std::uint8_t> bytes);
// Strict: padding required, no white space; none on any other character or length.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// The same into a string, for bytes that go on as a string (an upload's body) without a copy.
std::optional<std::string> base64DecodeToString(std::string_view text);

// The URL- and file-safe alphabet ("-" and "_"), without padding.
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// Accepts the text with or without padding; none on any other character or length.
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

}  // namespace orvina::text
