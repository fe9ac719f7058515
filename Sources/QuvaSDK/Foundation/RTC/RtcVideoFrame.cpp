/*
 * Turns the SDK's video and audio frames into what the engine takes, rejecting badly sized ones
 * with an exception. Building a video frame derives the plane layout its format needs, checks each
 * plane against it, and then either shares the existing storage or copies the rows into one packed
 * buffer. The cache keeps the last converted frame that had a reuse ID, so a repeated picture
 * skips all of this. Audio passes through once its length is confirmed.
 */
#include "QuvaSDK/Foundation/RTC/RtcVideoFrame.h"

#include "Platform/Media/CheckedMath.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/MediaErrorMessages.h"
#include "QuvaSDK/Foundation/RTC/RtcErrorMessages.h"

#include <boost/container/small_vector.hpp>

#include <limits>
#include <vector>

namespace quva {
namespace {

using orvina::platform::checkedAdd;

constexpr std::int32_t kMicrosecondTimescale = 1'000'000;

struct PlaneShape {
  std::int64_t bytesPerRow;
  std::int64_t rows;
};
using PlaneShapes = boost::container::small_vector<PlaneShape, 3>;

[[noreturn]] void fail(std::string message) {
  throw QuvaError(QuvaErrorCode::invalidConfiguration, std::move(message));
}

PlaneShapes requiredPlanes(VideoPixelFormat format, std::int64_t width, std::int64_t height) {
  // Chroma halves round up so that an odd last column or row keeps its sample. A 5 x 3 picture in
  // i420 needs 15 + 6 + 6 = 27 bytes; nv12 holds the same chroma in one plane of two rows of 6
  // bytes.
  const std::int64_t halfWidth = (width + 1) / 2;
  const std::int64_t halfHeight = (height + 1) / 2;
  switch (format) {
    case VideoPixelFormat::rgba:
    case VideoPixelFormat::bgra:
    case VideoPixelFormat::argb:
      return {{width * 4, height}};
    case VideoPixelFormat::nv12:
    case VideoPixelFormat::nv21:
      return {{width, height}, {halfWidth * 2, halfHeight}};
    case VideoPixelFormat::i420:
      return {{width, height}, {halfWidth, halfHeight}, {halfWidth, halfHeight}};
  }
  return {};
}

RtcVideoPixelFormat engineFormat(VideoPixelFormat format) {
  switch (format) {
    case VideoPixelFormat::i420: return RtcVideoPixelFormat::i420;
    case VideoPixelFormat::nv12: return RtcVideoPixelFormat::nv12;
    case VideoPixelFormat::nv21: return RtcVideoPixelFormat::nv21;
    case VideoPixelFormat::rgba: return RtcVideoPixelFormat::rgba;
    case VideoPixelFormat::bgra: return RtcVideoPixelFormat::bgra;
    case VideoPixelFormat::argb: return RtcVideoPixelFormat::argb;
  }
  return RtcVideoPixelFormat::nv12;
}

// The plane's rows must cover its dimensions, and its byte range must lie inside its buffer (checked
// here again, in 64-bit arithmetic, rather than trusted).
void checkPlane(const VideoFramePlane& plane, const PlaneShape& shape) {
  const std::int64_t b = shape.bytesPerRow;
  const std::int64_t r = shape.rows;
  const std::int64_t s = plane.stride();
  const std::int64_t n = plane.byteLength();
  // The last row needs only its b bytes, not its padding. With b = 100, s = 128 and r = 4, a
  // length of 484 gives (484 - 100) / 128 = 3 and passes, while 483 gives 2 and fails. Dividing
  // avoids a product of stride and rows that could overflow.
  const std::int64_t rowsAfterFirst = s > 0 ? (n - b) / s : 0;
  if (b < 1 || s < b || r < 1 || n < b || rowsAfterFirst < r - 1) {
    fail(std::string(rtc_messages::kFramePlaneTooSmall));
  }
  const auto end = checkedAdd(plane.byteOffset(), n);
  if (plane.byteOffset() < 0 || !end || *end > std::int64_t(plane.data().size())) {
    fail(std::string(media_messages::kPlaneRangeInvalid));
  }
}

// Whether the planes follow one another without gaps in one storage, each row exactly as long as
// the engine reads it: then they already are the packed picture.
bool isPacked(const VideoFramePlanes& planes, const PlaneShapes& shapes) {
  if (planes.empty()) return false;
  // Holds the offset where the next plane must begin: for 1920 x 1080 nv12 starting at 0, the
  // chroma plane must begin at 2073600.
  std::int64_t next = planes.front().byteOffset();
  for (std::size_t index = 0; index < planes.size(); ++index) {
    const auto& plane = planes[index];
    if (!plane.data().sharesStorageWith(planes.front().data()) || plane.byteOffset() != next ||
        plane.stride() != shapes[index].bytesPerRow) {
      return false;
    }
    next += shapes[index].bytesPerRow * shapes[index].rows;
  }
  return true;
}

}  // namespace

RtcVideoFrame::RtcVideoFrame(const VideoFrame& frame) {
  const auto& format = frame.format();
  constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
  constexpr auto int32Min = std::numeric_limits<std::int32_t>::min();
  // Must come before the narrowing casts below, and it keeps the 64-bit plane sizes from
  // overflowing. Zero and negative sizes pass here and are rejected by checkPlane().
  if (format.width > int32Max || format.height > int32Max || format.width < int32Min || format.height < int32Min) {
    fail(std::string(rtc_messages::kFrameDimensionsOutOfRange));
  }
  const auto shapes = requiredPlanes(format.pixelFormat, format.width, format.height);
  const auto& planes = frame.planes();
  if (planes.size() != shapes.size()) {
    fail(std::string(rtc_messages::kFramePlaneCountPrefix) + std::to_string(shapes.size()) +
         std::string(rtc_messages::kFramePlaneCountSuffix));
  }
  std::int64_t total = 0;
  for (std::size_t index = 0; index < planes.size(); ++index) {
    checkPlane(planes[index], shapes[index]);
    total += shapes[index].bytesPerRow * shapes[index].rows;  // bounded by the planes' own bytes
  }
  value.format = engineFormat(format.pixelFormat);
  // Counted in pixels, not bytes: a packed 1920 pixel RGBA row takes 7680 bytes but has a stride
  // of 1920.
  value.stride = int(format.width);
  value.height = int(format.height);
  restamp(frame);
  if (isPacked(planes, shapes)) {
    // The frame already lies packed in one buffer (the converters' output does): the engine reads
    // it in place, as copying a full HD picture per frame costs more than the push itself.
    const auto storage = std::make_shared<const ByteBuffer>(planes.front().data());
    // Starting at the first plane's offset, total bytes also cover the later planes, since
    // isPacked() found them adjacent.
    value.buffer = ByteBuffer(storage, storage->data() + planes.front().byteOffset(), std::size_t(total));
    return;
  }
  std::vector<std::uint8_t> packed;
  packed.reserve(std::size_t(total));
  for (std::size_t index = 0; index < planes.size(); ++index) {
    const auto& plane = planes[index];
    const auto& shape = shapes[index];
    const std::uint8_t* base = plane.data().data() + plane.byteOffset();
    for (std::int64_t row = 0; row < shape.rows; ++row) {
      const std::uint8_t* start = base + plane.stride() * row;
      packed.insert(packed.end(), start, start + shape.bytesPerRow);
    }
  }
  value.buffer = ByteBuffer(std::move(packed));
}

void RtcVideoFrame::restamp(const VideoFrame& frame) {
  value.time = MediaTime(frame.timestampUs(), kMicrosecondTimescale);
  value.rotation = degrees(frame.rotation());
}

std::shared_ptr<RtcVideoFrame> RtcVideoFrameCache::frame(const VideoFrame& frame) {
  const auto& reuseID = frame.bufferReuseID();
  // An equal reuse ID stands for unchanged pixels; neither pixels nor sizes are compared.
  if (reuseID && cachedFrame_ && cachedFrame_->first == *reuseID) {
    // A hit returns the same object as before, so a pointer kept from an earlier call shows the
    // new time and rotation too.
    cachedFrame_->second->restamp(frame);
    return cachedFrame_->second;
  }
  auto converted = std::make_shared<RtcVideoFrame>(frame);
  if (reuseID) {
    cachedFrame_.emplace(*reuseID, converted);
  } else {
    // A frame without an ID cannot be recognised later, so the cache lets go of its old picture
    // and that picture's ID will be converted anew.
    cachedFrame_.reset();
  }
  return converted;
}

const ByteBuffer& RtcAudioConverter::convertFrame(const AudioFrame& frame) {
  // The length must match exactly. The returned reference points into the caller's frame and is
  // valid only while that frame lives.
  if (frame.data.size() != std::size_t(AudioFrame::kByteCount)) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(rtc_messages::kAudioFrameSize));
  }
  return frame.data;
}

}  // namespace quva
