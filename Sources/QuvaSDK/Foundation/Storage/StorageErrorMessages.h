/*
 * Holds the fixed texts that the storage code puts into its errors; the throwing code picks the
 * error code to go with each. The conditions noted below are those tested by the upload and
 * download code.
 */
#pragma once

#include <string_view>

// The exact texts of the storage errors, in one place for the code and its tests.
namespace quva::storage_messages {

// Upload transfer ("UPLOAD_ERROR" unless noted).
inline constexpr std::string_view kBucketInvalid = "Storage bucket is invalid";
// The trimmed region must be non-empty and consist of ASCII letters, digits, '.' and '-'; the
// bucket follows the same rule.
inline constexpr std::string_view kRegionInvalid = "Storage region is invalid";
inline constexpr std::string_view kObjectKeyInvalid = "Storage object key is invalid";
inline constexpr std::string_view kContentTypeEmpty = "Storage content type cannot be empty";
// One blank part among key ID, secret and session token is enough.
inline constexpr std::string_view kCredentialIncomplete = "Storage temporary credential is incomplete";
inline constexpr std::string_view kUploadFileUnavailable = "Storage upload file is unavailable";
// Also used for plain http to a host other than this machine.
inline constexpr std::string_view kEndpointInvalid = "Storage endpoint is invalid";
inline constexpr std::string_view kCredentialNotCreated = "Failed to create temporary storage credential";
inline constexpr std::string_view kObjectUrlNotBuilt = "Failed to build storage object URL";
// Means the key is not valid UTF-8; unusual but valid characters are percent-encoded instead.
inline constexpr std::string_view kObjectKeyNotEncodable = "Storage object key cannot be URL encoded";
// Covers a cancellation before the put as well as one during it.
inline constexpr std::string_view kUploadCancelled = "Storage upload was cancelled";  // "CANCELLED"

// Download transfer ("DOWNLOAD_ERROR" unless noted).
inline constexpr std::string_view kDownloadSchemeInvalid = "Storage download URL must use HTTP or HTTPS";
// Given for an empty or a relative path.
inline constexpr std::string_view kDownloadDestinationNotFile = "Storage download destination must be a file URL";
inline constexpr std::string_view kDownloadNoResponse = "Storage download returned no response";
inline constexpr std::string_view kDownloadNotHttp = "Storage download returned a non-HTTP response";
// The status is appended, so 404 reads "Storage download failed with HTTP 404".
inline constexpr std::string_view kDownloadFailedStatusPrefix = "Storage download failed with HTTP ";
inline constexpr std::string_view kDownloadSizeUnavailable = "Storage download file size is unavailable";
// Checked after the transfer, so it can come once the bytes have been fetched.
inline constexpr std::string_view kDownloadDestinationIsDirectory = "Storage download destination must not be a directory";
inline constexpr std::string_view kDownloadCancelled = "Storage download was cancelled";  // "CANCELLED"

// Storage service.
inline constexpr std::string_view kInvalidCredentialPayload = "Invalid storage credential payload";  // "API_ERROR"
inline constexpr std::string_view kInvalidSafetyPayload = "Invalid image safety check payload";     // "API_ERROR"
inline constexpr std::string_view kUnsafeImage = "The image did not pass the safety check";         // "UNSAFE_IMAGE"
inline constexpr std::string_view kInvalidDownloadUrl = "Invalid download URL";  // "INVALID_CONFIGURATION"
inline constexpr std::string_view kDownloadDestinationMustBeFileUrl =
    "Download destination URL must be a file URL";  // "INVALID_CONFIGURATION"

}  // namespace quva::storage_messages
