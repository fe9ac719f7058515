#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "OrvinaQuvaVideo/SelfTest/NativeVideoSelfTest.h"
#include "OrvinaQuvaVideo/Support/PipePair.h"
#include "Support/FakeH264Codec.h"

#include <gtest/gtest.h>

namespace orvina::video {
namespace {

// The passing run goes through the real program (ProgramTests); a failing check is forced here by
// an encoder that cannot be made, which ends the test at the delayed configuration.
TEST(SelfTestModeTest, AFailedCheckPrintsTheFailureLineAndReturnsOne) {
  testing::PipePair pipe;
  NativeControlOutput output(pipe.writeEnd());
  testing::FakeH264Codec codec;
  codec.failEncoderCreation(true);
  EXPECT_EQ(runSelfTestMode(output, codec), 1);
  EXPECT_EQ(pipe.readAvailable(), "{\"ok\":false,\"scope\":\"offline-native-buffer-and-input-delay\"}\n");
}

}  // namespace
}  // namespace orvina::video
