// The emulator's records for tests: which pictures count as one plain colour, and the bounds of
// the frame and call records.

#include "QuvaEmulator/RestCallRecord.h"
#include "QuvaEmulator/UserFrameRecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace orvina::emulator {
namespace {

using platform::MutablePixelBuffer;
using platform::PixelFormat;

// A 16 x 8 NV12 picture of mid grey, changed by `edit`.
platform::PixelBuffer picture(const std::function<void(MutablePixelBuffer&)>& edit) {
  // Plane 0 holds 16 x 8 luma bytes, plane 1 holds 8 x 4 interleaved chroma pairs. Rows start
  // `bytesPerRow` apart, which may be more than the picture's width, so each row is filled on its
  // own.
  MutablePixelBuffer made(PixelFormat::nv12VideoRange, 16, 8);
  for (int index = 0; index < 2; ++index) {
    const auto plane = made.plane(index);
    for (std::int32_t row = 0; row < plane.height; ++row) {
      std::fill_n(plane.data + row * plane.bytesPerRow, plane.width * plane.bytesPerSample, 128);
    }
  }
  // The edit has to come before `freeze`, which gives up the writable buffer for the finished
  // picture.
  edit(made);
  return std::move(made).freeze();
}

// The reference points into the buffer, so assigning to it changes the picture. The last sample of
// the 16 x 8 picture is (15, 7).
std::uint8_t& luma(MutablePixelBuffer& made, int x, int y) { return made.plane(0).data[y * made.plane(0).bytesPerRow + x]; }
// Takes chroma coordinates, half the luma ones: x is 0 to 7 and y is 0 to 3. Component 0 is Cb and
// 1 is Cr, so (7, 3, 1) is byte 2 * 7 + 1 = 15 of the last row, the very end of the plane.
std::uint8_t& chroma(MutablePixelBuffer& made, int x, int y, int component) {
  return made.plane(1).data[y * made.plane(1).bytesPerRow + 2 * x + component];
}

TEST(UserFrameRecordTest, PlainColourAllowsCodecNoiseButNoPictureInAnyComponent) {
  struct Case {
    const char* name;
    std::function<void(MutablePixelBuffer&)> edit;
    bool plain;
  };
  const Case cases[] = {
      {"flat", [](MutablePixelBuffer&) {}, true},
      {"noise within the tolerance",
       [](MutablePixelBuffer& made) {
         // Exactly the tolerance away from the grey, upwards in luma and downwards in chroma: the
         // limit itself still counts as plain.
         luma(made, 15, 7) = 128 + kPlainTolerance;
         chroma(made, 3, 2, 1) = 128 - kPlainTolerance;
       },
       true},
      {"one bright luma sample in the last row", [](MutablePixelBuffer& made) { luma(made, 15, 7) = 235; }, false},
      {"Cr alone differs", [](MutablePixelBuffer& made) { chroma(made, 7, 3, 1) = 200; }, false},
      {"Cb alone differs in the first sample", [](MutablePixelBuffer& made) { chroma(made, 0, 0, 0) = 60; }, false},
  };
  for (const auto& row : cases) EXPECT_EQ(isPlainColour(picture(row.edit)), row.plain) << row.name;
}

TEST(UserFrameRecordTest, KeepsTheLatestFramesAndCountsTheOnesLetGo) {
  UserFrameRecord record;
  // Two more frames than fit, so frames 0 and 1 are let go and frame 2 becomes the oldest kept. By
  // the formula below it has `atMs` 2, `plain` true (2 is even) and `sentMs` 2 - 1 = 1.
  for (std::size_t index = 0; index < UserFrameRecord::kMaxEntries + 2; ++index) {
    record.add({std::int64_t(index), 16, 8, index % 2 == 0, std::int64_t(index) - 1});
  }
  const auto json = record.toJson();
  EXPECT_EQ(json.at("dropped"), 2);
  // Stops the test on a wrong size, so that `[0]` below is not read from an empty array.
  ASSERT_EQ(json.at("frames").size(), UserFrameRecord::kMaxEntries);
  EXPECT_EQ(json.at("frames")[0],
            nlohmann::json({{"atMs", 2}, {"width", 16}, {"height", 8}, {"plain", true}, {"sentMs", 1}}));
}

TEST(RestCallRecordTest, FiltersBySessionAndCountsCallsPastTheBound) {
  RestCallRecord record;
  record.add({"POST", "/open/api/v1/session", 200, 10, "s1"});
  // A call with neither a status nor a session, placed between two calls of "s1" so that the
  // filter has something to leave out.
  record.add({"GET", "/open/api/v1/cos/sts", std::nullopt, 11, std::nullopt});
  record.add({"DELETE", "/open/api/v1/session/s1", 200, 12, "s1"});
  EXPECT_TRUE(record.mentions("s1"));
  EXPECT_FALSE(record.mentions("s2"));
  const auto session = record.toJson("s1").at("calls");
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session[1], nlohmann::json({{"method", "DELETE"}, {"path", "/open/api/v1/session/s1"}, {"status", 200},
                                        {"atMs", 12}, {"sessionId", "s1"}}));
  // Without a filter the second call is the GET. Its missing status is written as null, while its
  // missing session leaves out the key altogether.
  EXPECT_EQ(record.toJson().at("calls")[1],
            nlohmann::json({{"method", "GET"}, {"path", "/open/api/v1/cos/sts"}, {"status", nullptr}, {"atMs", 11}}));

  // Three calls are already recorded, so the loop brings the total to `kMaxEntries + 3`: the
  // record stays at its bound and counts 3 as dropped.
  for (std::size_t index = record.entries().size(); index < RestCallRecord::kMaxEntries + 3; ++index) {
    record.add({"PUT", "/open/api/v1/session/s1/heartbeat", 200, 13, "s1"});
  }
  EXPECT_EQ(record.entries().size(), RestCallRecord::kMaxEntries);
  EXPECT_EQ(record.toJson().at("dropped"), 3);
}

}  // namespace
}  // namespace orvina::emulator
