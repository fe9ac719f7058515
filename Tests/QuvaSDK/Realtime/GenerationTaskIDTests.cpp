/*
 * Draws 200 generation task ids and checks each for its length, its fixed start and end, its
 * alphabet and against repeats.
 */
#include "QuvaSDK/Realtime/GenerationTaskID.h"

#include <gtest/gtest.h>

#include <set>

namespace quva {
namespace {

TEST(GenerationTaskIDTest, HasTheServiceFormAndIsUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = createGenerationTaskID();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id.substr(0, 5), "task-");
    EXPECT_EQ(id.substr(27), "?os=macos");
    // 5 characters of prefix, these 22 and 9 of suffix add up to 36.
    for (const char c : id.substr(5, 22)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
    }
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace quva
