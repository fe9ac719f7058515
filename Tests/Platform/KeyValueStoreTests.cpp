/*
 * Exercises a key-value store that answers from memory and persists to a JSON file, then its
 * purely in-memory counterpart. The file tests open a second store on the same path to see what
 * reached the disk, since the first would answer from memory. Given an executor, the store posts
 * its writes there, and the test decides when they run by polling the io_context.
 */
#include "Platform/Logging/LogSink.h"
#include "Platform/Storage/KeyValueStore.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace orvina::platform {
namespace {

// Gives each test its own directory and a log sink that captures what the store reports.
class FileKeyValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart; the removal below clears what an
    // earlier process with the same id may have left.
    directory_ = std::filesystem::temp_directory_path() /
                 ("kvstore-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    setProcessLogSink(sink_);
  }
  void TearDown() override {
    std::filesystem::remove_all(directory_);
    // The sink is process-wide, so it must not outlast the test that installed it.
    setProcessLogSink(nullptr);
  }
  // SetUp does not create the nested directory, so a store's first write has to.
  std::filesystem::path file() const { return directory_ / "nested" / "defaults.json"; }

  std::filesystem::path directory_;
  std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
};

TEST_F(FileKeyValueStoreTest, PersistsAcrossInstancesWithoutLeavingTemporaryFiles) {
  {
    // The scope destroys this store before the file is reopened.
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
  // Just defaults.json may remain; a leftover temporary file would make this 2.
  EXPECT_EQ(entries, 1);
}

TEST_F(FileKeyValueStoreTest, CorruptFileIsKeptAsideNotOverwritten) {
  std::filesystem::create_directories(file().parent_path());
  // The temporary stream closes at the end of the statement, so the broken text is in the file
  // before the store opens it.
  std::ofstream(file()) << "{not json";
  FileKeyValueStore store(file());
  EXPECT_EQ(store.get("a"), std::nullopt);
  EXPECT_TRUE(store.set("a", 1));
  // The new file must be written before another store reads it below.
  store.flush();
  std::ifstream aside(file().string() + ".corrupt");
  std::string content((std::istreambuf_iterator<char>(aside)), {});
  EXPECT_EQ(content, "{not json");
  EXPECT_EQ(FileKeyValueStore(file()).get("a"), nlohmann::json(1));
  EXPECT_FALSE(sink_->texts().empty());
}

// A change never waits for the disk: a synced write can take a hundred milliseconds on a busy
// machine, and the quality history is written from the thread that carries the generated video.
// The change is in memory at once and reaches the file on the writer; changes made meanwhile go
// out together.
TEST_F(FileKeyValueStoreTest, ChangesAreWrittenBehindOnTheWriterTogether) {
  boost::asio::io_context writer;
  FileKeyValueStore store(file(), writer.get_executor());
  EXPECT_TRUE(store.set("quva.quality.agora.q2.1.downlink", 1));
  EXPECT_TRUE(store.set("quva.quality.agora.q2.1.downlink.time", 1767225600.5));
  EXPECT_EQ(store.get("quva.quality.agora.q2.1.downlink"), nlohmann::json(1));
  EXPECT_FALSE(std::filesystem::exists(file())) << "written on the caller's thread";
  // poll returns how many handlers it ran, so 1 means the second change joined the write already
  // queued by the first.
  EXPECT_EQ(writer.poll(), 1u) << "one write for both changes";
  FileKeyValueStore reopened(file());
  EXPECT_EQ(reopened.get("quva.quality.agora.q2.1.downlink"), nlohmann::json(1));
  EXPECT_EQ(reopened.get("quva.quality.agora.q2.1.downlink.time"), nlohmann::json(1767225600.5));

  EXPECT_TRUE(store.remove("quva.quality.agora.q2.1.downlink.time"));
  // The earlier poll ran out of work and left the context stopped; without a restart the next poll
  // would run nothing and return 0.
  writer.restart();
  EXPECT_EQ(writer.poll(), 1u);
  EXPECT_EQ(FileKeyValueStore(file()).get("quva.quality.agora.q2.1.downlink.time"), std::nullopt);
}

TEST_F(FileKeyValueStoreTest, UnwritableValueStaysInMemoryAndReportsFailure) {
  FileKeyValueStore store(file());
  // JSON has no form for NaN, so the write fails and set returns false, yet the value stays
  // readable from this store.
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
