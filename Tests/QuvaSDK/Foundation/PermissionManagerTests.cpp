/*
 * Checks how asking for camera or microphone access turns an authorization status, and sometimes a
 * user's answer, into success or a QuvaError, and how the Linux client derives a status from
 * device nodes. The first fixture runs PermissionManager against a scripted fake client on an
 * io_context pumped until idle, while a log capture collects what gets written. The second points
 * the device node client at a temporary directory of symlinks. Between them, a plain test pins the
 * mapping from platform integers to statuses.
 */
#include "QuvaSDK/Foundation/Permissions/PermissionManager.h"

#include "Platform/Errors/PlatformError.h"
#include "Platform/Media/CameraNodeAccess.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakePermissionAuthorizationClient.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

namespace quva {
namespace {

using Status = MediaAuthorizationStatus;
using orvina::platform::LogType;

// The same text is expected in every failing row of the table for that permission: restricted,
// denied, refused by the user, or a request that itself failed.
constexpr const char* kCameraDenied = "Camera permission is unavailable or was denied";
constexpr const char* kMicrophoneDenied = "Microphone permission is unavailable or was denied";

class PermissionManagerTest : public ::testing::Test {
 protected:

  // Runs the operation for `permission` to its end and rethrows its failure.
  void ensure(MediaPermission permission) {
    // The manager lives only for this call, so the operation has to be driven to its end here,
    // before the manager is destroyed.
    PermissionManager manager(fake.client());
    auto outcome = orvina::testing::start(io, permission == MediaPermission::camera
                                                  ? manager.ensureCameraPermission()
                                                  : manager.ensureMicrophonePermission());
    orvina::testing::runUntilIdle(io);
    // ASSERT_TRUE returns from this helper only. A pending operation therefore records a test
    // failure and skips the rethrow, but the calling test carries on.
    ASSERT_TRUE(outcome->done);
    outcome->rethrow();
  }

  boost::asio::io_context io;
  testing::FakePermissionAuthorizationClient fake;
  // The global environment is what makes the expected log labels English, such as "Reason:".
  testing::ScopedLogCapture log{QuvaLoggerOption::business, QuvaEnvironment::global};
  // Refers into log, so it must stay declared after it: members are initialized in declaration
  // order.
  const std::shared_ptr<orvina::platform::CapturingLogSink>& sink = log.sink;
};

TEST_F(PermissionManagerTest, StatusAndRequestTable) {
  using Answer = testing::FakePermissionAuthorizationClient::Answer;
  const auto requestFailure = std::make_exception_ptr(orvina::platform::PlatformError("AVFoundation", -11852, "no"));
  struct Case {
    const char* name;
    Status status;
    // Empty when the status is already decided. Those rows expect zero requests, so there is no
    // reply to script.
    std::optional<Answer> answer;
    bool allowed;
    int requests;
    // Only a request that fails with an exception leaves a record. A user's refusal is an ordinary
    // answer and is not logged.
    std::size_t records;
  };
  const Case cases[] = {
      {"authorized", Status::authorized, std::nullopt, true, 0, 0},
      {"restricted", Status::restricted, std::nullopt, false, 0, 0},
      {"denied", Status::denied, std::nullopt, false, 0, 0},
      {"undecided and granted", Status::notDetermined, Answer(true), true, 1, 0},
      {"undecided and refused", Status::notDetermined, Answer(false), false, 1, 0},
      {"undecided and the request fails", Status::notDetermined, Answer(requestFailure), false, 1, 1},
  };
  for (const auto permission : kAllMediaPermissions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (permission == MediaPermission::camera ? " camera" : " microphone"));
      // The fixture outlives all twelve combinations of permission and row, so the fake and the
      // sink are reset to make the counts below belong to one row.
      fake = {};
      sink->clear();
      fake.setStatus(permission, c.status);
      if (c.answer) fake.answerRequests(permission, *c.answer);
      if (c.allowed) {
        EXPECT_NO_THROW(ensure(permission));
      } else if (permission == MediaPermission::camera) {
        testing::expectQuvaError([&] { ensure(permission); }, QuvaErrorCode::cameraPermissionDenied, kCameraDenied);
      } else {
        testing::expectQuvaError([&] { ensure(permission); }, QuvaErrorCode::microphonePermissionDenied,
                                 kMicrophoneDenied);
      }
      EXPECT_EQ(fake.requestCount(permission), c.requests);
      EXPECT_EQ(sink->records().size(), c.records);
    }
  }
}

// The caller sees a QuvaError for the denied permission, so the log is where the underlying
// reason, "Device busy", is kept.
TEST_F(PermissionManagerTest, FailedRequestIsLoggedWithItsOwnDescription) {
  fake.setStatus(MediaPermission::camera, Status::notDetermined);
  fake.answerRequests(MediaPermission::camera,
                      std::make_exception_ptr(orvina::platform::PlatformError("AVFoundation", 5, "Device busy")));
  EXPECT_THROW(ensure(MediaPermission::camera), QuvaError);
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].type, LogType::error);
  // One record holds both lines, and each line carries the full prefix. The platform error's
  // domain and code 5 are left out of the text.
  EXPECT_EQ(sink->records()[0].text,
            "[Quva][Permission] 权限申请失败 (Permission Request Failed)\n"
            "[Quva][Permission] └─ Reason: Device busy");
}

// Values 0 to 3 map one to one. A value just below or just above that range becomes denied, so an
// unknown platform answer does not grant access.
TEST(MediaAuthorizationStatusTest, PlatformValuesOutsideTheRangeAreDenied) {
  EXPECT_EQ(mediaAuthorizationStatusFromPlatformValue(0), Status::notDetermined);
  EXPECT_EQ(mediaAuthorizationStatusFromPlatformValue(1), Status::restricted);
  EXPECT_EQ(mediaAuthorizationStatusFromPlatformValue(2), Status::denied);
  EXPECT_EQ(mediaAuthorizationStatusFromPlatformValue(3), Status::authorized);
  EXPECT_EQ(mediaAuthorizationStatusFromPlatformValue(4), Status::denied);
  EXPECT_EQ(mediaAuthorizationStatusFromPlatformValue(-1), Status::denied);
}

// The Linux client, over a directory of links to real character devices.
class DeviceNodeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = std::filesystem::temp_directory_path() /
                ("orvina-permissions-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown can leave this path behind, and create_symlink fails when
    // the link already exists, so old contents go first.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
  }
  // remove_all deletes the symlinks themselves without following them, so /dev/null is not
  // touched.
  void TearDown() override { std::filesystem::remove_all(directory); }

  Status cameraStatus() const {
    return PermissionAuthorizationClient::deviceNodes(directory).authorizationStatus(MediaPermission::camera);
  }

  std::filesystem::path directory;
};

// /dev/null serves as a character device that needs no camera hardware. The names without a
// number, "videox" and "video", are skipped, and so is "video3", which has a valid name but is a
// regular file.
TEST_F(DeviceNodeClientTest, ListsOnlyVideoCharacterDevices) {
  std::filesystem::create_symlink("/dev/null", directory / "video2");
  std::filesystem::create_symlink("/dev/null", directory / "video10");
  std::filesystem::create_symlink("/dev/null", directory / "videox");
  std::filesystem::create_symlink("/dev/null", directory / "video");
  std::ofstream(directory / "video3") << "not a device";
  // The order is that of the path text, not of the numbers, so video10 comes before video2.
  EXPECT_EQ(orvina::platform::listVideoDeviceNodes(directory),
            (std::vector<std::filesystem::path>{directory / "video10", directory / "video2"}));
}

TEST_F(DeviceNodeClientTest, CameraIsDeniedOnlyWhenNodesExistAndNoneOpens) {
  const auto client = PermissionAuthorizationClient::deviceNodes(directory);
  EXPECT_EQ(cameraStatus(), Status::authorized);  // no camera at all: opening one will say more
  // The microphone is reported as authorized although the directory holds no nodes.
  EXPECT_EQ(client.authorizationStatus(MediaPermission::microphone), Status::authorized);

  const std::vector<std::filesystem::path> missing{directory / "gone0", directory / "gone1"};
  EXPECT_FALSE(orvina::platform::canOpenAnyForReadWrite(missing));
  // One path that opens is enough, even after one that does not: gone0 fails and /dev/null
  // succeeds.
  const std::vector<std::filesystem::path> oneOpens{directory / "gone0", "/dev/null"};
  EXPECT_TRUE(orvina::platform::canOpenAnyForReadWrite(oneOpens));

  std::filesystem::create_symlink("/dev/null", directory / "video0");
  EXPECT_EQ(cameraStatus(), Status::authorized);

  boost::asio::io_context io;
  auto granted = orvina::testing::start(io, client.requestAccess(MediaPermission::camera));
  orvina::testing::runUntilIdle(io);
  ASSERT_TRUE(granted->done);
  EXPECT_EQ(granted->value, true);
}

}  // namespace
}  // namespace quva
