/*
 * Chooses an upload's content type from its file extension and reduces file names to letters,
 * marks, numbers and a few separators. The lookup lowers the extension and scans the table of the
 * given media type, so an image extension is not found for a video. The cleaning walks the name
 * one Unicode scalar at a time, replaces what it does not keep, then collapses underscores and
 * trims the ends.
 */
#include "QuvaSDK/Service/Storage/StorageNaming.h"

#include "Platform/Text/Text.h"
#include "Platform/Text/UnicodeClasses.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace quva::storage_naming {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Keys must be lower case without the dot, because the lookup compares them with a lowered
// extension.
constexpr std::array<Row, 13> kImageTypes = {{{"jpg", "image/jpeg"},
                                              {"jpeg", "image/jpeg"},
                                              {"jpe", "image/jpeg"},
                                              {"png", "image/png"},
                                              {"gif", "image/gif"},
                                              {"webp", "image/webp"},
                                              {"heic", "image/heic"},
                                              {"heif", "image/heif"},
                                              {"bmp", "image/bmp"},
                                              {"svg", "image/svg+xml"},
                                              {"tif", "image/tiff"},
                                              {"tiff", "image/tiff"},
                                              {"avif", "image/avif"}}};

constexpr std::array<Row, 9> kVideoTypes = {{{"mp4", "video/mp4"},
                                             {"mov", "video/quicktime"},
                                             {"m4v", "video/x-m4v"},
                                             {"webm", "video/webm"},
                                             {"avi", "video/x-msvideo"},
                                             {"mkv", "video/x-matroska"},
                                             {"3gp", "video/3gpp"},
                                             {"3g2", "video/3gpp2"},
                                             {"ts", "video/mp2t"}}};

// The next scalar of UTF-8 text and its length; an invalid byte is returned alone as U+FFFFFFFF.
std::pair<char32_t, std::size_t> nextScalar(std::string_view text) {
  // Reads the first byte unchecked, so the text must not be empty.
  const auto lead = static_cast<unsigned char>(text[0]);
  // The high bits of the lead byte give the length: 0xE4 starts three bytes. A continuation byte
  // such as 0xB8 cannot lead and gives 0.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > text.size() || !orvina::text::isValidUtf8(text.substr(0, length))) {
    return {char32_t(0xFFFFFFFF), 1};
  }
  // The mask strips the length bits from the lead byte, and each further byte adds six bits. For
  // E4 B8 AD the lead leaves 0x4, then 0x138, then 0x4E2D.
  char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t index = 1; index < length; ++index) scalar = (scalar << 6) | (text[index] & 0x3F);
  return {scalar, length};
}

}  // namespace

std::string_view rawName(StorageMediaType type) { return type == StorageMediaType::image ? "image" : "video"; }
std::string_view displayName(StorageMediaType type) { return type == StorageMediaType::image ? "Image" : "Video"; }

std::optional<std::string_view> inferContentType(std::string_view fileName, StorageMediaType type) {
  const auto dot = fileName.rfind('.');
  // A name that is only an extension (".png") has none, as a path extension goes.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Only the part after the last dot counts: "a.tar.PNG" looks up "png". A trailing dot leaves an
  // empty extension, which matches no row.
  std::string extension(fileName.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  const auto& table = type == StorageMediaType::image ? std::span<const Row>(kImageTypes) : std::span<const Row>(kVideoTypes);
  for (const auto& [key, contentType] : table) {
    if (key == extension) return contentType;
  }
  return std::nullopt;
}

std::string sanitizedFileName(std::string_view fileName) {
  const std::string trimmed = orvina::text::trimmed(fileName);
  std::string joined;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    const auto [scalar, length] = nextScalar(rest);
    // Decided per scalar, not per byte, so a four-byte emoji becomes one underscore while a
    // multibyte letter keeps its bytes.
    const bool kept = scalar == '.' || scalar == '_' || scalar == '-' || orvina::text::isLetterMarkOrNumber(scalar);
    if (kept) {
      joined.append(rest.substr(0, length));
    } else {
      joined += '_';
    }
    rest.remove_prefix(length);
  }
  // Searches again from the start after each replacement, so "___" shrinks to "__" and then "_".
  // Each pass removes one character, so the loop ends.
  for (auto at = joined.find("__"); at != std::string::npos; at = joined.find("__")) joined.replace(at, 2, "_");
  // Trimmed last, since replaced characters may have left underscores at the ends. "my  photo
  // (1).png" comes out as "my_photo_1_.png", and ".env" as "env".
  const auto first = joined.find_first_not_of("._-");
  if (first == std::string::npos) return {};
  const auto last = joined.find_last_not_of("._-");
  return joined.substr(first, last - first + 1);
}

}  // namespace quva::storage_naming
