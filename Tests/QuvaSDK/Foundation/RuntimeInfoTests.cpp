/*
 * Checks how raw system texts become the four fields of the runtime description, how these are
 * written as JSON, and that the process shares one instance. A probe struct carries the texts, so
 * every fallback can be tried without touching the host system.
 */
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"

#include "Platform/Json/JsonText.h"

#include <gtest/gtest.h>

#include <thread>

namespace quva {
namespace {

// The minor number is always written, even as 0, but a patch of 0 is left out: 14, 0, 0 gives
// "14.0" and 14, 2, 1 gives "14.2.1".
TEST(RuntimeInfoTest, FormatsOsVersion) {
  EXPECT_EQ(formatOsVersion(14, 0, 0), "14.0");
  EXPECT_EQ(formatOsVersion(14, 2, 1), "14.2.1");
  EXPECT_EQ(formatOsVersion(15, 0, 0), "15.0");
  EXPECT_EQ(formatOsVersion(26, 1, 0), "26.1");
}

TEST(RuntimeInfoTest, ReadsVersionAndModelFromTheProbe) {
  struct Case {
    const char* name;
    RuntimeProbe probe;
    std::string osVersion;
    std::string model;
  };
  // The model text is cleaned before use: it ends at a NUL (the explicit length 8 keeps that NUL
  // and the junk behind it in the input), loses line ends and tabs, and has the invalid byte 0xFF
  // replaced by U+FFFD. An empty model falls through to the machine name, and an unparsable kernel
  // text to VERSION_ID, where "12" is padded to "12.0".
  const Case cases[] = {
      {"kernel and dmi", {"6.1.0-18-amd64", std::nullopt, "ThinkPad X1\n", "x86_64"}, "6.1", "ThinkPad X1"},
      {"kernel patch", {"5.15.3", std::nullopt, std::string("Box\0junk", 8), "x86_64"}, "5.15.3", "Box"},
      {"os-release fallback", {"weird", "NAME=x\nVERSION_ID=\"12\"\n", std::nullopt, "aarch64"}, "12.0", "aarch64"},
      {"nothing readable", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "0.0", "unknown"},
      {"empty dmi uses uname", {"6.8", std::nullopt, "", "arm64"}, "6.8", "arm64"},
      {"dmi with control chars and bad bytes", {"6.8", std::nullopt, "A\tB\xFF", "x"}, "6.8", "AB\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto info = RuntimeInfo::make(c.probe);
    EXPECT_EQ(info.platform, "macos") << c.name;
    EXPECT_EQ(info.sdkVersion, "1.1.0") << c.name;
    EXPECT_EQ(info.osVersion, c.osVersion) << c.name;
    EXPECT_EQ(info.deviceModel, c.model) << c.name;
  }
}

TEST(RuntimeInfoTest, EncodesFourKeysInOrder) {
  const RuntimeInfo info{"macos", "14.5", "1.1.0", "Mac14,2"};
  // Comparing the exact text, not a parsed object, is what pins the key order.
  EXPECT_EQ(orvina::json::write(info.toJson()).value(),
            R"({"platform":"macos","os_version":"14.5","sdk_version":"1.1.0","device_model":"Mac14,2"})");
}

TEST(RuntimeInfoTest, CurrentIsComputedOnceForAllThreads) {
  // Sized up front so the slots never move; each thread writes only its own, and the joins come
  // before the first read.
  std::vector<const RuntimeInfo*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &RuntimeInfo::current(); });
  for (auto& t : threads) t.join();
  // Equal addresses, not equal contents: a second instance would fail here.
  for (const auto* info : seen) EXPECT_EQ(info, seen[0]);
  EXPECT_FALSE(seen[0]->osVersion.empty());
}

}  // namespace
}  // namespace quva
