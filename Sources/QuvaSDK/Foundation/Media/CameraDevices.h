#pragma once

#include "Platform/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quva {

// Where a camera faces.
enum class CameraPosition { front, back, unspecified };
inline constexpr std::array<CameraPosition, 3> kAllCameraPositions = {CameraPosition::front, CameraPosition::back,
                                                                      CameraPosition::unspecified};
std::string_view rawValue(CameraPosition position);
std::optional<CameraPosition> cameraPositionFromRawValue(std::string_view text);

// A camera as the embedding program sees it; `id` selects it everywhere. A plain value.
struct CameraDevice {
  std::string id;
  std::string name;
  bool isDefault = false;
  CameraPosition position = CameraPosition::unspecified;
  friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

// The cameras of this machine, enumerated afresh on every call, in the platform's order; nothing is
// filtered or sorted.
std::vector<CameraDevice> availableCameraDevices();
// The same mapping over a given platform listing.
std::vector<CameraDevice> cameraDevices(const std::vector<orvina::platform::PlatformCamera>& cameras);

// A camera capture back-end driven by the camera controller. Implementations say where they run.
class CameraCaptureManaging {
 public:
  // May throw; called with every captured frame by back-ends that do not feed the RTC engine.
  using FrameListener = std::function<void(const VideoFrame&)>;
  using ErrorListener = std::function<void(const QuvaError&)>;

  virtual ~CameraCaptureManaging() = default;

  // True when the back-end's camera feeds the RTC engine by itself and no frame reaches the frame
  // listener; false when every frame goes to the listener for the controller to push.
  virtual bool suppliesRTCVideo() const = 0;
  // Called when native capture reports its preview ready; an empty function clears it. Back-ends
  // without native capture ignore it.
  virtual void setNativePreviewReadyListener(std::function<void()> listener) = 0;
  virtual std::vector<CameraDevice> listCameraDevices() = 0;
  // Returns once capture runs; the listeners are held until stop(). Fails with a QuvaError, or the
  // cancellation error when the caller is cancelled.
  virtual boost::asio::awaitable<void> start(VideoFormat videoFormat, int frameRate, std::string deviceID,
                                             FrameListener frameListener, ErrorListener errorListener) = 0;
  virtual boost::asio::awaitable<void> switchCamera(std::string deviceID) = 0;
  virtual boost::asio::awaitable<void> updateFormat(VideoFormat videoFormat, int frameRate) = 0;
  // Ends capture and drops the listeners; never fails, fine when nothing runs.
  virtual boost::asio::awaitable<void> stop() = 0;
};

}  // namespace quva
