// The real quva-emulator program under a descriptor limit, flooded as a local attacker would: idle
// connections to both ports until its descriptors run out, then a flood of sessions; and with
// descriptors to spare, idle connections far beyond both servers' slots beside a working client.

#include "Platform/RtcLoopback/LoopbackWire.h"
#include "Support/LocalFlood.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/StoreFlood.h"
#include "Support/ThreadLimit.h"
#include "Support/TlsTestClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace orvina::emulator {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using orvina::testing::eventually;

constexpr int kDescriptorLimit = 128;
constexpr int kMaxSessions = 24;

// quva-emulator started under `ulimit -n descriptorLimit` (by `launcher`, when given), its startup
// line read; killed at the end.
class EmulatorProcess {
 public:
  explicit EmulatorProcess(int descriptorLimit = kDescriptorLimit, std::vector<std::string> launcher = {}) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptorLimit) + " && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.insert(argv.end(), {QUVA_EMULATOR_PROGRAM, "--max-sessions", std::to_string(kMaxSessions)});
    std::vector<char*> arguments;
    for (auto& argument : argv) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    const int status = ::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    output_ = output[0];
    if (status != 0) throw std::runtime_error("posix_spawn failed");
    startup_ = nlohmann::json::parse(readLine());
  }

  ~EmulatorProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }

  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Resident size ("VmRSS") in MiB.
  double residentMiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
  }

  std::size_t openDescriptors() const {
    std::size_t count = 0;
    if (DIR* folder = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
      while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
      ::closedir(folder);
    }
    return count;
  }

  std::uint16_t apiPort() const { return portOf(startup_["api_base_url"].get<std::string>()); }
  std::uint16_t hubPort() const { return portOf(startup_["room_hub"].get<std::string>()); }
  std::string apiPath() const {
    const auto url = startup_["api_base_url"].get<std::string>();
    return url.substr(url.find('/', std::string_view("https://").size()));
  }
  std::string authorityPem() const {
    std::ifstream file(startup_["authority_file"].get<std::string>());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string apiKey() const { return startup_["api_keys"][0].get<std::string>(); }

 private:
  static std::uint16_t portOf(const std::string& address) {
    const auto colon = address.rfind(':');
    return std::uint16_t(std::stoi(address.substr(colon + 1)));
  }

  std::string readLine() {
    std::string line;
    char byte = 0;
    for (;;) {
      pollfd descriptor{output_, POLLIN, 0};
      if (::poll(&descriptor, 1, 30'000) <= 0 || ::read(output_, &byte, 1) != 1) {
        throw std::runtime_error("no startup line");
      }
      if (byte == '\n') return line;
      line.push_back(byte);
    }
  }

  pid_t pid_ = 0;
  int output_ = -1;
  nlohmann::json startup_;
};

class EmulatorProcessTest : public ::testing::Test {
 protected:
  EmulatorProcessTest() { std::signal(SIGPIPE, SIG_IGN); }
  EmulatorProcess emulator;
};

TEST_F(EmulatorProcessTest, BothPortsKeepAcceptingAfterTheDescriptorsRanOut) {
  asio::io_context io;
  auto flood = testing::idleConnections(io, {emulator.hubPort(), emulator.apiPort()}, kDescriptorLimit);
  ASSERT_TRUE(eventually([&] { return emulator.openDescriptors() + 1 >= std::size_t(kDescriptorLimit); }));
  const auto starved = emulator.openDescriptors();
  flood.clear();
  ASSERT_TRUE(eventually([&] { return emulator.openDescriptors() < starved / 2; }));

  EXPECT_TRUE(testing::hubAnswersAJoin(emulator.hubPort()));
  testing::TlsTestClient client(emulator.apiPort(), emulator.authorityPem());
  EXPECT_EQ(client.request(http::verb::get, emulator.apiPath() + "/session/unknown/heartbeat").status, 401);
  EXPECT_TRUE(emulator.alive());
}

// Each session's bot costs threads and descriptors: under the limit, the bots run the emulator out of
// descriptors (their engines then fail to connect, which must not abort the process) and the cap
// answers the rest with an error envelope. Closing the sessions gives the descriptors back.
TEST_F(EmulatorProcessTest, ASessionFloodIsAnsweredWithErrorsAndTheEmulatorStaysUp) {
  testing::TlsTestClient client(emulator.apiPort(), emulator.authorityPem());
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-Api-Key", emulator.apiKey()},
                                                                    {"Content-Type", "application/json"}};
  std::map<int, int> statuses;
  std::vector<std::string> sessions;
  for (int index = 0; index < kMaxSessions + 10; ++index) {
    const auto answer = client.request(http::verb::post, emulator.apiPath() + "/session", R"({"model":"m"})", headers);
    ++statuses[answer.status];
    const auto envelope = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(envelope.is_object()) << answer.status << " " << answer.body;
    if (answer.status == 200) {
      sessions.push_back(envelope["data"]["sessionUid"].get<std::string>());
    } else {
      EXPECT_EQ(envelope["success"], false) << answer.body;
    }
  }
  EXPECT_EQ(statuses[429], 10);
  ASSERT_TRUE(emulator.alive());
  for (const auto& id : sessions) {
    EXPECT_EQ(client.request(http::verb::delete_, emulator.apiPath() + "/session/" + id, {}, headers).status, 200);
  }
  EXPECT_TRUE(testing::hubAnswersAJoin(emulator.hubPort()));
  EXPECT_TRUE(emulator.alive());
}

// A session's bot runs an RTC engine of five threads. Under a limit of 20 threads the emulator comes
// up, and a session beyond the threads left is answered 503 (its bot could not be made) while the
// emulator goes on serving.
TEST(EmulatorThreadLimitTest, ASessionWhoseBotFindsNoThreadIsAnswered503) {
  if (!testing::canLimitThreads()) GTEST_SKIP() << "a thread limit needs root, to run the emulator as a user of its own";
  std::signal(SIGPIPE, SIG_IGN);
  EmulatorProcess emulator(kDescriptorLimit, testing::threadLimitLauncher(20));
  testing::TlsTestClient client(emulator.apiPort(), emulator.authorityPem());
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-Api-Key", emulator.apiKey()},
                                                                    {"Content-Type", "application/json"}};
  std::map<int, int> statuses;
  constexpr int kSessions = 8;
  for (int index = 0; index < kSessions; ++index) {
    ++statuses[client.request(http::verb::post, emulator.apiPath() + "/session", R"({"model":"m"})", headers).status];
  }
  EXPECT_GE(statuses[200], 1);
  EXPECT_GE(statuses[503], 1);
  EXPECT_EQ(statuses[200] + statuses[503], kSessions) << "a session was answered neither way";
  EXPECT_EQ(client.request(http::verb::get, emulator.apiPath() + "/cos/sts", {}, headers).status, 200);
  EXPECT_TRUE(emulator.alive());
}

// With the public key, puts of large objects beyond the store's bound (128 MiB), then downloads of
// one that nobody reads: the emulator's resident size stays near the bound, and a client with the
// key is answered meanwhile. The store keeps fresh uploads for the starts that may name them, so the
// puts that find no room are refused, with nothing dropped. (Without a bound, and with a copy per
// download, the puts alone held 540 MiB and the downloads a gigabyte.)
TEST(EmulatorStoreTest, PutsAndUnreadDownloadsKeepTheResidentSizeNearTheStoresBound) {
  constexpr std::size_t kObjectBytes = 16u << 20;
  constexpr double kResidentLimitMiB = 384;
  std::signal(SIGPIPE, SIG_IGN);
  // A sanitizer's quarantine of freed memory would count as held.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  EmulatorProcess emulator(kDescriptorLimit,
                           {"/usr/bin/env", "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=4"});
  const auto credential = testing::storeCredential(emulator.apiPort(), emulator.authorityPem(), emulator.apiPath(), emulator.apiKey());
  ASSERT_TRUE(credential);
  const std::string body(kObjectBytes, 'o');
  constexpr int kFitting = 7;  // 16 MiB objects within 128 MiB, each with its key and overhead
  for (int index = 0; index < 32; ++index) {
    testing::TlsTestClient client(emulator.apiPort(), emulator.authorityPem());
    ASSERT_EQ(testing::signedPut(client, *credential, "flood-" + std::to_string(index) + ".bin", body),
              index < kFitting ? 200 : 503)
        << index;
  }
  EXPECT_LT(emulator.residentMiB(), kResidentLimitMiB) << "after the puts";

  std::vector<std::unique_ptr<testing::TlsTestClient>> readers;
  for (int index = 0; index < 40; ++index) {
    readers.push_back(std::make_unique<testing::TlsTestClient>(emulator.apiPort(), emulator.authorityPem()));
    ASSERT_TRUE(readers.back()->send(http::verb::get, "/" + credential->prefix + "flood-" + std::to_string(kFitting - 1) + ".bin"));
  }
  testing::TlsTestClient keyed(emulator.apiPort(), emulator.authorityPem());
  EXPECT_EQ(keyed.request(http::verb::get, emulator.apiPath() + "/session/unknown/heartbeat", {},
                          {{"X-Api-Key", emulator.apiKey()}}).status, 404);
  EXPECT_LT(emulator.residentMiB(), kResidentLimitMiB) << "with the downloads";
  EXPECT_TRUE(emulator.alive());
}

// 600 idle TCP connections (no TLS, no join) from a local process that reopens each one the
// emulator closes: connections that have said nothing through their grace make room, and a new one
// waits its turn in the listen queue meanwhile, so a client with the API key is answered every
// time, and every join too. The client is given 60 s, twice the 30 s in which such a flood used to
// let none of its requests through; the figures are measured by the flood benchmark.
TEST(EmulatorFloodTest, IdleConnectionsKeptOpenLeaveRoomForAWorkingClient) {
  std::signal(SIGPIPE, SIG_IGN);
  auto emulator = std::make_unique<EmulatorProcess>(4096);
  const auto apiPort = emulator->apiPort();
  const auto hubPort = emulator->hubPort();
  const auto heartbeat = emulator->apiPath() + "/session/unknown/heartbeat";
  const auto pem = emulator->authorityPem();
  const auto key = emulator->apiKey();
  auto flood = std::make_unique<testing::IdleFlood>(std::vector<std::uint16_t>{hubPort, apiPort}, 300);
  std::atomic<int> answered{0};
  std::atomic<int> joined{0};
  auto client = std::async(std::launch::async, [&] {
    for (int index = 0; index < 10; ++index) {
      testing::TlsTestClient api(apiPort, pem);
      answered += api.request(http::verb::put, heartbeat, {}, {{"X-Api-Key", key}}).status == 404;
      joined += testing::hubAnswersAJoin(hubPort);
    }
  });
  const bool finished = client.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const int answeredInTime = answered;
  const int joinedInTime = joined;
  EXPECT_TRUE(emulator->alive());
  flood.reset();
  emulator.reset();  // ends a client still waiting
  try {
    client.get();
  } catch (const std::exception&) {
    // A client cut off by the emulator's end.
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(answeredInTime, 10);
  EXPECT_EQ(joinedInTime, 10);
}

}  // namespace
}  // namespace orvina::emulator
