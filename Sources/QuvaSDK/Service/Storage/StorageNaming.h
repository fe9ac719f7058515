#pragma once

#include <optional>
#include <string>
#include <string_view>

// The upload's names: media types, the content-type tables and the file-name cleaning.
namespace quva::storage_naming {

enum class StorageMediaType { image, video };

// "image" or "video".
std::string_view rawName(StorageMediaType type);
// "Image" or "Video".
std::string_view displayName(StorageMediaType type);

// The content type of a file name's extension (any case) in the media type's table, or none.
std::optional<std::string_view> inferContentType(std::string_view fileName, StorageMediaType type);

// Trimmed; every character that is not a letter, mark or number of any script, nor ".", "_" or "-",
// becomes "_"; runs of "_" collapse to one; ".", "_" and "-" are trimmed from both ends. May be empty.
std::string sanitizedFileName(std::string_view fileName);

}  // namespace quva::storage_naming
