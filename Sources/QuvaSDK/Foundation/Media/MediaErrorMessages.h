/*
 * Fixes the wording of each media failure as a compile-time string view, so no string is built
 * until an error is thrown and its text copied into the QuvaError. The converters pick a text by
 * the step that failed: input checks first, then scaling, then rotation.
 */
#pragma once

#include <string_view>

// The exact texts of the frame model's and the frame converters' errors.
namespace quva::media_messages {

// Frame model ("INVALID_CONFIGURATION").
inline constexpr std::string_view kPlaneRangeInvalid = "Video frame plane range is invalid";
// Raised for a stride of 0 or less. The byte range is checked first, so a plane that is wrong in
// both ways reports the range.
inline constexpr std::string_view kPlaneStrideInvalid = "Video frame plane stride must be a positive integer";
inline constexpr std::string_view kFrameTimestampNegative = "Video frame timestamp must be non-negative";
// Checked after the timestamp, so a frame with a negative time and no planes reports the time.
inline constexpr std::string_view kFrameWithoutPlanes = "Video frame must contain at least one plane";

// Frame conversion ("MEDIA_ERROR").
inline constexpr std::string_view kNotNv12 = "Video decoder returned a non-NV12 frame";
// Covers odd or non-positive sizes, an output side above INT32_MAX and planes smaller than the
// picture; rows with too few bytes get the next text.
inline constexpr std::string_view kNv12DimensionsInvalid = "Decoded NV12 video dimensions are invalid";
inline constexpr std::string_view kNv12PlaneLayoutInvalid = "Decoded NV12 video plane layout is invalid";
inline constexpr std::string_view kNv12LumaScaleFailed = "Failed to scale decoded NV12 luma data";
inline constexpr std::string_view kNv12ChromaScaleFailed = "Failed to scale decoded NV12 chroma data";
inline constexpr std::string_view kNv12LumaRotateFailed = "Failed to rotate decoded NV12 luma data";
inline constexpr std::string_view kNv12ChromaRotateFailed = "Failed to rotate decoded NV12 chroma data";
// One text for every BGRA input check: format, sizes, overflowing byte counts and short rows.
inline constexpr std::string_view kBgraLayoutInvalid = "Invalid BGRA video dimensions or buffer layout";
inline constexpr std::string_view kBgraScaleFailed = "Failed to scale BGRA video pixels";
inline constexpr std::string_view kBgraRotateFailed = "Failed to rotate BGRA video pixels";
// Used when the second block, the one for the turned picture, throws std::bad_alloc.
inline constexpr std::string_view kBgraRotateAllocationFailed = "Failed to allocate rotated BGRA video data";


// Frame interpolation ("FRAME_INTERPOLATION_UNSUPPORTED" for the first, "MEDIA_ERROR" for the others;
// the prefixes are followed by a status number or a description).
inline constexpr std::string_view kInterpolationUnsupported =
    "Frame interpolation is unavailable for the remote video dimensions";
// The trailing colon and space belong to the text, since the detail follows directly.
inline constexpr std::string_view kInterpolationAttributesFailed = "Failed to resolve interpolation buffer attributes: ";
inline constexpr std::string_view kInterpolationPoolFailed = "Failed to create an interpolation pixel buffer pool: ";
inline constexpr std::string_view kInterpolationStartFailed = "Failed to start frame interpolation: ";
inline constexpr std::string_view kInterpolationSourceBufferFailed = "Failed to allocate an interpolation source buffer: ";
inline constexpr std::string_view kInterpolationSourceUnreadable = "Remote video pixel buffer is not IOSurface-backed";
inline constexpr std::string_view kInterpolationOutputBufferFailed = "Failed to allocate an interpolation output buffer: ";

}  // namespace quva::media_messages
