#include "Platform/Logging/LogSink.h"
#include "Platform/Storage/KeyValueStore.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orvina::platform {
namespace {

class FileKeyValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("kvstore-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    setProcessLogSink(sink_);
  }
  void TearDown() override {
    std::filesystem::remove_all(directory_);
    setProcessLogSink(nullptr);
  }
  std::filesystem::path file() const { return directory_ / "nested" / "defaults.json"; }

  std::filesystem::path directory_;
  std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
};

TEST_F(FileKeyValueStoreTest, PersistsAcrossInstancesWithoutLeavingTemporaryFiles) {
  {
    FileKeyValueStore store(file());
    EXPECT_EQ(store.get("missing"), std::nullopt);
    EXPECT_TRUE(store.set("quva.quality.agora.a", {{"level", 3}}));
    EXPECT_TRUE(store.set("other", "x"));
    EXPECT_TRUE(store.remove("other"));
  }
  FileKeyValueStore reopened(file());
  EXPECT_EQ(reopened.get("quva.quality.agora.a"), nlohmann::json({{"level", 3}}));
  EXPECT_EQ(reopened.get("other"), std::nullopt);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FileKeyValueStoreTest, CorruptFileIsKeptAsideNotOverwritten) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << "{not json";
  FileKeyValueStore store(file());
  EXPECT_EQ(store.get("a"), std::nullopt);
  EXPECT_TRUE(store.set("a", 1));
  std::ifstream aside(file().string() + ".corrupt");
  std::string content((std::istreambuf_iterator<char>(aside)), {});
  EXPECT_EQ(content, "{not json");
  EXPECT_EQ(FileKeyValueStore(file()).get("a"), nlohmann::json(1));
  EXPECT_FALSE(sink_->texts().empty());
}

TEST_F(FileKeyValueStoreTest, UnwritableValueStaysInMemoryAndReportsFailure) {
  FileKeyValueStore store(file());
  EXPECT_FALSE(store.set("bad", std::nan("")));
  EXPECT_TRUE(store.get("bad").has_value());
}

TEST(InMemoryKeyValueStoreTest, StoresAndRemoves) {
  InMemoryKeyValueStore store;
  store.set("k", {1, 2});
  EXPECT_EQ(store.get("k"), nlohmann::json({1, 2}));
  store.remove("k");
  EXPECT_EQ(store.get("k"), std::nullopt);
}

}  // namespace
}  // namespace orvina::platform
