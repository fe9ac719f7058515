#include "QuvaEmulator/BotTone.h"

#include <gtest/gtest.h>

namespace orvina::emulator {
namespace {

std::vector<double> stamps(const std::vector<BotTone::Packet>& packets) {
  std::vector<double> made;
  for (const auto& packet : packets) made.push_back(packet.timestampMs);
  return made;
}

// The pace follows the driving clock: packets up to now, back to back; a gap or a clock that went
// back starts again at now instead of bursting.
TEST(BotToneTest, PacesTenMillisecondPacketsOnTheDrivingClock) {
  struct Step {
    const char* name;
    double nowMs;
    std::vector<double> stamps;
  };
  const Step steps[] = {
      {"first call starts at now", 1000, {1000}},
      {"33 ms later", 1033, {1010, 1020, 1030}},
      {"before the next packet is due", 1035, {}},
      {"just due", 1040, {1040}},
      {"a gap of 200 ms still continues", 1250, {1050, 1060, 1070, 1080, 1090, 1100, 1110, 1120, 1130, 1140, 1150,
                                                  1160, 1170, 1180, 1190, 1200, 1210, 1220, 1230, 1240, 1250}},
      {"a longer gap starts again", 1461, {1461}},
      {"a clock far back starts again", 100, {100}},
      {"no time", std::numeric_limits<double>::quiet_NaN(), {}},
      {"after no time the pace goes on", 110, {110}},
  };
  BotTone tone;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(stamps(tone.packetsUntil(step.nowMs)), step.stamps);
  }
  tone.restart();
  EXPECT_EQ(stamps(tone.packetsUntil(5000)), (std::vector<double>{5000}));
}

TEST(BotToneTest, TheToneRunsOnAcrossPacketsWithoutAJump) {
  BotTone tone;
  std::vector<int> samples;
  for (const double nowMs : {1000.0, 1030.0}) {
    for (const auto& packet : tone.packetsUntil(nowMs)) {
      ASSERT_EQ(packet.samples.size(), std::size_t(BotTone::kSamplesPerPacket) * 2);
      for (std::size_t i = 0; i < packet.samples.size(); i += 2) {
        samples.push_back(std::int16_t(std::uint16_t(packet.samples[i] | (packet.samples[i + 1] << 8))));
      }
    }
  }
  ASSERT_EQ(samples.size(), 4u * BotTone::kSamplesPerPacket);
  EXPECT_EQ(samples.front(), 0);
  // A 440 Hz sine of amplitude A moves at most 2*pi*440/48000*A (about 0.058 A) per sample.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    ASSERT_LE(std::abs(samples[i] - samples[i - 1]), BotTone::kAmplitude * 6 / 100 + 1) << "sample " << i;
  }
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), BotTone::kAmplitude);
}

}  // namespace
}  // namespace orvina::emulator
