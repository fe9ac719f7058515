/*
 * Captures video from a V4L2 device by streaming through memory-mapped buffers and turns each
 * accepted buffer into a pooled NV12 picture. Opening an input queries the device and lists its
 * convertible formats; configure() then fixes the format and the sizes that later checks rely on,
 * and startStreaming() maps and queues the buffers. From there a one-shot wait on the executor
 * leads to dequeue, check, convert, requeue and delivery, after which the wait is armed again.
 * Damaged or unusable buffers are counted and dropped, while device errors end the run through the
 * failure handler. A generation number, raised at each start and halt, tells pending work that its
 * run is over.
 */
#include "Platform/Media/V4l2CameraBackend.h"

#include "Platform/Logging/LogSink.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace orvina::platform {

namespace {

using Kind = CameraBackendError::Kind;

// Common 16:9 sizes followed by 4:3 sizes, tried against drivers that report a size range instead
// of a list.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 9> kStepwiseSizes = {{{1920, 1080},
                                                                                     {1280, 720},
                                                                                     {960, 540},
                                                                                     {640, 360},
                                                                                     {1920, 1440},
                                                                                     {1440, 1080},
                                                                                     {1024, 768},
                                                                                     {640, 480},
                                                                                     {320, 240}}};

bool convertible(std::uint32_t code) {
  return code == V4L2_PIX_FMT_NV12 || code == V4L2_PIX_FMT_YUYV || code == V4L2_PIX_FMT_MJPEG ||
         code == V4L2_PIX_FMT_JPEG;
}

bool isJpeg(std::uint32_t code) { return code == V4L2_PIX_FMT_MJPEG || code == V4L2_PIX_FMT_JPEG; }

std::string errorText(int error) { return std::strerror(error); }

// Turns an errno value into the error kind callers act on: EBUSY means another user holds the
// device, ENODEV that it has gone, and the rest is a general failure.
[[noreturn]] void fail(int error, const std::string& what) {
  throw CameraBackendError(error == EBUSY ? Kind::busy : error == ENODEV ? Kind::disconnected : Kind::failed,
                           what + ": " + errorText(error));
}

// V4L2 fractions are unsigned 32-bit, while the timescale here is signed, so a denominator above
// 0x7fffffff is refused along with zero in either part. A fraction of 1/30 becomes MediaTime(1,
// 30).
std::optional<MediaTime> duration(const v4l2_fract& fraction) {
  if (fraction.numerator == 0 || fraction.denominator == 0 || fraction.denominator > 0x7fffffffu) return std::nullopt;
  return MediaTime(std::int64_t(fraction.numerator), std::int32_t(fraction.denominator));
}

void logDrop(const std::string& reason) {
  processLogSink()->write({"orvina.platform", "Camera", LogType::error, "Camera buffer dropped: " + reason});
}

// The libturbojpeg decompressor, destroyed with its owner.
struct JpegDecompressor {
  // The handle is null when libturbojpeg cannot initialise, which is why the destructor tests it.
  JpegDecompressor() : handle(tjInitDecompress()) {}
  ~JpegDecompressor() {
    if (handle) tjDestroy(handle);
  }
  // A copy would destroy the same handle twice.
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;
  tjhandle handle;
};

// One opened camera. Its state is touched from the executor's wait handler as well as from the
// public methods, without a lock, so callers must use it on that same executor.
class V4l2CameraInput final : public CameraInput {
 public:
  V4l2CameraInput(std::unique_ptr<V4l2Device> device, Executor executor, const Clock& clock)
      : device_(std::move(device)), executor_(std::move(executor)), clock_(clock) {
    v4l2_capability capability{};
    if (const int error = device_->control(VIDIOC_QUERYCAP, &capability); error != 0) {
      fail(error, "Failed to query the camera");
    }
    // On a device with several nodes, `capabilities` describes the whole device and `device_caps`
    // just this node, so the latter is preferred when the driver fills it in.
    const auto caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      throw CameraBackendError(Kind::failed, "The camera does not stream video");
    }
    enumerate();
  }

  // Stopping first releases the buffers while the device is still open; dropping alive_ then makes
  // a wait handler that is still queued return before it touches this object.
  ~V4l2CameraInput() override {
    stopStreaming();
    alive_.reset();
  }

  const std::vector<CameraFormat>& formats() const override { return formats_; }

  void configure(const CameraFormat& format, MediaTime frameDuration) override {
    const bool wasStreaming = streaming_;
    // Drivers refuse a format change with EBUSY while buffers are allocated, so the ring is
    // released first. If a later step throws, the stream stays stopped.
    if (wasStreaming) halt();
    v4l2_format request{};
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.fmt.pix.width = std::uint32_t(format.width);
    request.fmt.pix.height = std::uint32_t(format.height);
    request.fmt.pix.pixelformat = format.nativeCode;
    request.fmt.pix.field = V4L2_FIELD_ANY;
    if (const int error = device_->control(VIDIOC_S_FMT, &request); error != 0) {
      fail(error, "Failed to set the camera format");
    }
    // Drivers adjust what they cannot do: only what was read back counts.
    if (request.fmt.pix.width != std::uint32_t(format.width) || request.fmt.pix.height != std::uint32_t(format.height) ||
        request.fmt.pix.pixelformat != format.nativeCode) {
      throw CameraBackendError(Kind::failed, "The camera did not accept the format");
    }
    const auto width = std::uint32_t(format.width);
    const std::uint32_t packedLine = format.nativeCode == V4L2_PIX_FMT_YUYV ? width * 2 : width;
    // Rows may be padded, so the driver's stride is used unless it is smaller than a packed row:
    // YUYV at 1280 pixels needs at least 2560 bytes, even if the driver reports 0. JPEG data has
    // no stride.
    bytesPerLine_ = isJpeg(format.nativeCode) ? 0 : std::max(request.fmt.pix.bytesperline, packedLine);
    // The least a raw buffer must contain. NV12 adds half a luma plane for chroma: a stride of
    // 1280 and 720 rows give 921600 * 3 / 2 = 1382400 bytes. For JPEG this is 0 and take() checks
    // differently.
    frameBytes_ = format.nativeCode == V4L2_PIX_FMT_NV12 ? std::size_t(bytesPerLine_) * format.height * 3 / 2
                                                         : std::size_t(bytesPerLine_) * format.height;

    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // V4L2 also expresses the rate as seconds per frame, so the duration goes in without being
    // inverted.
    parameters.parm.capture.timeperframe = {std::uint32_t(frameDuration.value()),
                                            std::uint32_t(frameDuration.timescale())};
    // Drivers without frame-rate control refuse S_PARM; they run at their own rate.
    if (device_->control(VIDIOC_S_PARM, &parameters) == 0) {
      activeDuration_ = duration(parameters.parm.capture.timeperframe).value_or(frameDuration);
    } else {
      activeDuration_ = frameDuration;
    }
    active_ = format;
    // A pool of the right size is kept across restarts, together with any pictures the consumer
    // still holds from it.
    if (!pool_ || !pool_->matches(PixelFormat::nv12VideoRange, format.width, format.height)) {
      pool_.emplace(PixelFormat::nv12VideoRange, format.width, format.height, V4l2CameraBackend::kPictureBuffers);
    }
    // Scratch planes for the JPEG decoder, sized for 4:2:2, whose chroma has full height. At
    // 1280x720 each chroma plane gets 640 * 720 = 460800 bytes, and a 4:2:0 image fills just the
    // first half of that.
    if (isJpeg(format.nativeCode)) {
      const std::size_t chromaWidth = std::size_t(format.width + 1) / 2;
      luma_.resize(std::size_t(format.width) * format.height);
      cb_.resize(chromaWidth * format.height);
      cr_.resize(chromaWidth * format.height);
      if (!jpeg_) jpeg_.emplace();
    }
    if (wasStreaming) begin();
  }

  void startStreaming(FrameHandler onFrame, FailureHandler onFailure) override {
    if (!active_) throw CameraBackendError(Kind::failed, "No camera format is active");
    // Starting again replaces the handlers, so the earlier run is ended before they change.
    if (streaming_) halt();
    onFrame_ = std::move(onFrame);
    onFailure_ = std::move(onFailure);
    begin();
  }

  void stopStreaming() override {
    halt();
    onFrame_ = nullptr;
    onFailure_ = nullptr;
  }

  std::uint64_t droppedFrames() const override { return dropped_; }

 private:
  void enumerate() {
    for (std::uint32_t index = 0;; ++index) {
      v4l2_fmtdesc description{};
      description.index = index;
      description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (device_->control(VIDIOC_ENUM_FMT, &description) != 0) break;  // EINVAL ends the list
      if (convertible(description.pixelformat)) enumerateSizes(description.pixelformat);
    }
  }

  void enumerateSizes(std::uint32_t code) {
    for (std::uint32_t index = 0;; ++index) {
      v4l2_frmsizeenum size{};
      size.index = index;
      size.pixel_format = code;
      if (device_->control(VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        addFormat(code, size.discrete.width, size.discrete.height);
        continue;
      }
      // Stepwise and continuous ranges are reported once, as index 0: offer the usual sizes in it.
      const auto& range = size.stepwise;
      // The lower bound is tested before the subtraction, which would otherwise wrap around. With
      // a minimum of 120 and a step of 16, a height of 360 fits (240 % 16 = 0) but 540 does not
      // (420 % 16 = 4). A step of 0 or 1 accepts every value in the range.
      const auto fits = [&](std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step) {
        return value >= minimum && value <= maximum && (step <= 1 || (value - minimum) % step == 0);
      };
      // The largest size is offered even if it is not a usual one; the loop below skips it so that
      // it is not listed twice.
      addFormat(code, range.max_width, range.max_height);
      for (const auto& [w, h] : kStepwiseSizes) {
        if ((w != range.max_width || h != range.max_height) && fits(w, range.min_width, range.max_width, range.step_width) &&
            fits(h, range.min_height, range.max_height, range.step_height)) {
          addFormat(code, w, h);
        }
      }
      break;
    }
  }

  void addFormat(std::uint32_t code, std::uint32_t width, std::uint32_t height) {
    // Odd sizes are left out because NV12 halves the chroma in both directions.
    if (width < 2 || height < 2 || width > 16384 || height > 16384 || width % 2 || height % 2) return;
    CameraFormat format;
    format.width = std::int32_t(width);
    format.height = std::int32_t(height);
    format.nativeCode = code;
    // A driver that lists no usable intervals still gets its format offered, with an empty list of
    // durations.
    for (std::uint32_t index = 0;; ++index) {
      v4l2_frmivalenum interval{};
      interval.index = index;
      interval.pixel_format = code;
      interval.width = width;
      interval.height = height;
      if (device_->control(VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
      if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        // A discrete rate becomes a range whose two ends are equal; one with an unusable fraction
        // is skipped and the listing goes on.
        if (const auto d = duration(interval.discrete)) format.frameDurations.push_back({*d, *d});
        continue;
      }
      // Stepwise and continuous intervals come as a single entry, kept as one range from the
      // shortest to the longest duration; the step is not recorded.
      const auto minimum = duration(interval.stepwise.min);
      const auto maximum = duration(interval.stepwise.max);
      if (minimum && maximum) format.frameDurations.push_back({*minimum, *maximum});
      break;
    }
    formats_.push_back(std::move(format));
  }

  // Requests and maps the buffers, queues them and starts the stream and the wait.
  void begin() {
    v4l2_requestbuffers request{};
    request.count = V4l2CameraBackend::kRequestedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    // The driver writes back the number of buffers it granted, which may differ from the request,
    // so the loop below goes by the returned count.
    if (const int error = device_->control(VIDIOC_REQBUFS, &request); error != 0) {
      fail(error, "Failed to request camera buffers");
    }
    // Set before anything else can throw, so that the cleanup below also returns buffers when the
    // stream never started.
    requested_ = true;
    try {
      if (request.count == 0) throw CameraBackendError(Kind::failed, "The camera granted no buffers");
      for (std::uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (const int error = device_->control(VIDIOC_QUERYBUF, &buffer); error != 0) {
          fail(error, "Failed to query a camera buffer");
        }
        void* address = device_->map(buffer.length, buffer.m.offset);
        if (!address) throw CameraBackendError(Kind::failed, "Failed to map a camera buffer");
        // Appended in index order, so a buffer's index is also its position in mappings_; take()
        // depends on this.
        mappings_.emplace_back(*device_, address, buffer.length);
        // Each buffer is handed to the driver before the stream starts, so that it has somewhere
        // to put the first frames.
        if (const int error = device_->control(VIDIOC_QBUF, &buffer); error != 0) {
          fail(error, "Failed to queue a camera buffer");
        }
      }
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (const int error = device_->control(VIDIOC_STREAMON, &type); error != 0) {
        fail(error, "Failed to start the camera stream");
      }
      // The stream descriptor closes the descriptor it owns, so it gets a duplicate and the device
      // keeps its own open across restarts.
      const int waitable = ::dup(device_->pollDescriptor());
      if (waitable < 0) fail(errno, "Failed to wait for the camera");
      descriptor_.emplace(executor_, waitable);
    } catch (...) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      device_->control(VIDIOC_STREAMOFF, &type);  // harmless when the stream never started
      releaseBuffers();
      throw;
    }
    streaming_ = true;
    reportedDrop_ = false;
    // A new number for this run, captured by the wait that arm() starts next.
    ++generation_;
    arm();
  }

  // Stops the stream and frees every buffer; the handlers stay for a restart.
  void halt() {
    // Safe to call when nothing is running: the flags below skip the driver calls that would not
    // apply.
    ++generation_;
    descriptor_.reset();  // its pending wait ends with an error and finds a newer generation
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      device_->control(VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    releaseBuffers();
  }

  void releaseBuffers() {
    // The mappings go before the request for zero buffers, because a driver can answer EBUSY while
    // its buffers are still mapped.
    mappings_.clear();
    if (requested_) {
      v4l2_requestbuffers release{};
      release.count = 0;
      release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      release.memory = V4L2_MEMORY_MMAP;
      device_->control(VIDIOC_REQBUFS, &release);
      requested_ = false;
    }
  }

  // Waits for one readiness event; onReadable() must call this again to keep frames coming.
  void arm() {
    descriptor_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [weak = std::weak_ptr<bool>(alive_), generation = generation_, this](
                                const boost::system::error_code& error) {
                              // The order matters: generation_ is read through `this`, so the
                              // object must be known to be alive first.
                              if (error || !weak.lock() || generation != generation_) return;
                              onReadable();
                            });
  }

  void onReadable() {
    const auto generation = generation_;
    // Takes at most one ring's worth of buffers per wake-up, so a fast camera cannot keep the
    // executor from its other work. Anything left makes the next wait complete at once.
    for (std::size_t taken = 0; taken < mappings_.size(); ++taken) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      const int error = device_->control(VIDIOC_DQBUF, &buffer);
      if (error == EAGAIN) {
        // Woken with nothing to take: a node that is gone (POLLERR, POLLHUP) would wake us forever.
        if (taken == 0 && gone()) {
          report(Kind::disconnected);
          return;
        }
        // The queue is empty for now, so go back to waiting.
        break;
      }
      if (error != 0) {
        report(error == ENODEV ? Kind::disconnected : Kind::failed);
        return;
      }
      auto frame = take(buffer);
      // Queuing the buffer again happens as take() returns, and a failure there has already called
      // report() and ended this run.
      if (generation != generation_) return;  // the camera went away while the buffer was queued again
      if (frame && onFrame_) {
        onFrame_(std::move(*frame));
        if (generation != generation_) return;  // stopped by the handler
      }
    }
    arm();
  }

  // Asks for the node's state without blocking (a timeout of 0). A failing poll also counts as
  // gone.
  bool gone() const {
    pollfd state{device_->pollDescriptor(), POLLIN, 0};
    return ::poll(&state, 1, 0) < 0 || (state.revents & (POLLERR | POLLHUP | POLLNVAL));
  }

  // Checks and converts one dequeued buffer and queues it again; none when it is dropped.
  std::optional<CameraFrame> take(const v4l2_buffer& buffer) {
    if (buffer.index >= mappings_.size()) {
      drop("buffer index " + std::to_string(buffer.index) + " outside the ring");
      return std::nullopt;
    }
    // Gives the buffer back on every return below, dropped or not; a path that missed it would
    // shrink the ring until the camera stalled. It runs after the pixels have been converted, so
    // the driver cannot overwrite them during the read.
    struct Requeue {
      V4l2CameraInput& input;
      std::uint32_t index;
      ~Requeue() { input.requeue(index); }
    } requeue{*this, buffer.index};

    const auto& mapping = mappings_[buffer.index];
    if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
      drop("the driver marked it damaged");
      return std::nullopt;
    }
    const std::size_t used = buffer.bytesused;
    // The byte count comes from the driver and bounds the reads below, so it is held against both
    // the mapping and the buffer length.
    if (used > mapping.length() || used > buffer.length) {
      drop("more bytes used than the buffer holds");
      return std::nullopt;
    }
    // Compressed frames vary in size, so just an empty one is refused here. A raw frame must be
    // complete: YUYV at 640x480 with a stride of 1280 needs 614400 bytes, and 614399 are dropped.
    if (isJpeg(active_->nativeCode) ? used == 0 : used < frameBytes_) {
      drop("only " + std::to_string(used) + " bytes");
      return std::nullopt;
    }
    // The pool is bounded, so a consumer that keeps its pictures costs frames instead of memory.
    auto picture = pool_->acquire();
    if (!picture) {
      drop("every picture is still held");
      return std::nullopt;
    }
    if (!convert(mapping.data(), used, *picture)) return std::nullopt;
    std::int64_t timeUs = 0;
    // The driver's monotonic stamp is nearer to the moment of capture and is used when offered: 12
    // s and 345678 us give 12345678. Otherwise the injected clock is read now, after the
    // conversion.
    if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
      timeUs = std::int64_t(buffer.timestamp.tv_sec) * 1'000'000 + buffer.timestamp.tv_usec;
    } else {
      timeUs = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch()).count();
    }
    return CameraFrame{std::move(*picture).freeze(), timeUs};
  }

  // Fills the picture from one buffer of the active format. drop() returns false, so `status == 0
  // || drop(...)` counts a failure and yields the result in one expression.
  bool convert(const std::uint8_t* source, std::size_t size, MutablePixelBuffer& picture) {
    const int width = active_->width;
    const int height = active_->height;
    auto luma = picture.plane(0);
    auto chroma = picture.plane(1);
    const auto lumaStride = int(luma.bytesPerRow);
    const auto chromaStride = int(chroma.bytesPerRow);
    switch (active_->nativeCode) {
      case V4L2_PIX_FMT_YUYV:
        return libyuv::YUY2ToNV12(source, int(bytesPerLine_), luma.data, lumaStride, chroma.data, chromaStride, width,
                                  height) == 0 ||
               drop("conversion failed");
      case V4L2_PIX_FMT_NV12:
        libyuv::CopyPlane(source, int(bytesPerLine_), luma.data, lumaStride, width, height);
        // Chroma follows luma after bytesPerLine_ * height bytes. Its rows are as many bytes wide
        // as luma rows, since half as many samples take two bytes each, and there are half as many
        // of them.
        libyuv::CopyPlane(source + std::size_t(bytesPerLine_) * height, int(bytesPerLine_), chroma.data, chromaStride,
                          width, height / 2);
        return true;
      default:
        return decodeJpeg(source, size, luma, chroma);
    }
  }

  bool decodeJpeg(const std::uint8_t* source, std::size_t size, MutablePlaneView luma, MutablePlaneView chroma) {
    const int width = active_->width;
    const int height = active_->height;
    int jpegWidth = 0, jpegHeight = 0, subsampling = 0, colorspace = 0;
    auto* bytes = const_cast<unsigned char*>(source);
    if (tjDecompressHeader3(jpeg_->handle, bytes, static_cast<unsigned long>(size), &jpegWidth, &jpegHeight,
                            &subsampling, &colorspace) != 0) {
      return drop("unreadable JPEG header");
    }
    // The scratch planes are sized for the active format, so an image of another size must be
    // refused before it is decoded into them.
    if (jpegWidth != width || jpegHeight != height) {
      return drop("JPEG of " + std::to_string(jpegWidth) + "x" + std::to_string(jpegHeight));
    }
    // These two layouts have half-width chroma, which is what the planes can hold; 4:4:4 would
    // write rows twice as wide.
    if (subsampling != TJSAMP_422 && subsampling != TJSAMP_420) return drop("JPEG chroma layout not 4:2:x");
    const int chromaWidth = (width + 1) / 2;
    unsigned char* planes[3] = {luma_.data(), cb_.data(), cr_.data()};
    int strides[3] = {width, chromaWidth, chromaWidth};
    // A warning (such as data that ends early) stops the decode: half a picture is no frame.
    if (tjDecompressToYUVPlanes(jpeg_->handle, bytes, static_cast<unsigned long>(size), planes, width, strides, height,
                                TJFLAG_STOPONWARNING) != 0) {
      return drop(std::string("JPEG decode: ") + tjGetErrorStr2(jpeg_->handle));
    }
    const int status =
        subsampling == TJSAMP_422
            // I422 to NV21 with the chroma planes swapped writes CbCr pairs: NV12.
            ? libyuv::I422ToNV21(planes[0], width, planes[2], chromaWidth, planes[1], chromaWidth, luma.data,
                                 int(luma.bytesPerRow), chroma.data, int(chroma.bytesPerRow), width, height)
            : libyuv::I420ToNV12(planes[0], width, planes[1], chromaWidth, planes[2], chromaWidth, luma.data,
                                 int(luma.bytesPerRow), chroma.data, int(chroma.bytesPerRow), width, height);
    return status == 0 || drop("conversion failed");
  }

  void requeue(std::uint32_t index) {
    // Once the stream has been halted the buffers are released, and there is nothing to give back.
    if (!streaming_) return;
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (const int error = device_->control(VIDIOC_QBUF, &buffer); error != 0) {
      // This runs inside take(), so the halt in report() changes the generation, and onReadable()
      // sees that and stops.
      report(error == ENODEV ? Kind::disconnected : Kind::failed);
    }
  }

  // Counts each dropped buffer but logs just the first of a run, so a camera that fails on every
  // frame does not flood the log. The count itself carries on across restarts.
  bool drop(const std::string& reason) {
    ++dropped_;
    if (!reportedDrop_) {
      reportedDrop_ = true;
      logDrop(reason);
    }
    return false;
  }

  // Ends the run: nothing more is delivered, and the failure handler hears it once.
  void report(Kind kind) {
    // Both handlers are cleared before the halt and the failure handler is called last, from a
    // local, so a handler that calls startStreaming() installs new handlers that nothing here
    // overwrites.
    auto handler = std::move(onFailure_);
    onFailure_ = nullptr;
    onFrame_ = nullptr;
    halt();
    if (handler) {
      handler(CameraBackendError(kind, kind == Kind::disconnected ? "The camera was disconnected"
                                                                   : "Camera capture failed"));
    }
  }

  // Declared before mappings_, which refer to it, so that it is destroyed after them.
  std::unique_ptr<V4l2Device> device_;
  const Executor executor_;
  const Clock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<CameraFormat> formats_;
  std::optional<CameraFormat> active_;
  MediaTime activeDuration_;
  std::uint32_t bytesPerLine_ = 0;
  std::size_t frameBytes_ = 0;
  std::optional<PixelBufferPool> pool_;
  std::optional<JpegDecompressor> jpeg_;
  std::vector<std::uint8_t> luma_, cb_, cr_;
  std::vector<V4l2Mapping> mappings_;
  // Kept apart from streaming_, because buffers can be granted by a start that then fails.
  bool requested_ = false;
  bool streaming_ = false;
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
  std::uint64_t generation_ = 0;
  FrameHandler onFrame_;
  FailureHandler onFailure_;
  std::uint64_t dropped_ = 0;
  bool reportedDrop_ = false;
};

}  // namespace

V4l2CameraBackend::V4l2CameraBackend(V4l2Directories directories, const Clock& clock)
    : directories_(std::move(directories)), clock_(clock) {}

std::vector<PlatformCamera> V4l2CameraBackend::listCameras() const { return listV4l2Cameras(directories_); }

// The id is looked up anew on each open, so a camera that has been unplugged since it was listed
// is reported as unavailable. Errors from opening the node keep their own kind, such as busy.
std::unique_ptr<CameraInput> V4l2CameraBackend::open(std::string_view id, Executor captureExecutor) {
  const auto node = findV4l2CameraNode(id, directories_);
  if (!node) throw CameraBackendError(Kind::unavailable, "The requested camera is unavailable");
  int error = 0;
  auto device = directories_.open(*node, error);
  if (!device) fail(error, "Failed to open the camera");
  return std::make_unique<V4l2CameraInput>(std::move(device), std::move(captureExecutor), clock_);
}

}  // namespace orvina::platform
