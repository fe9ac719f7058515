// The real quva-emulator under what a local peer can send: a user flooding its session's room with
// room events of 4 MB (the emulator's resident size through the flood and after the session closed,
// and how long another request waits while the bot's record is read); 600 idle TCP connections to
// its two ports, and 200 connections whose bodies trickle in, beside a client with the API key (how
// many of its requests and joins are answered); held joins that all present one room token; a
// member muting two million uids; and the public key's puts of large objects and downloads nobody
// reads (the resident size through each).

#include "Support/EmulatorProcess.h"
#include "Support/LocalFlood.h"
#include "Support/StoreFlood.h"
#include "Support/TlsTestClient.h"

#include "Platform/RtcLoopback/LoopbackWire.h"

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace orvina::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace wire = platform::rtc_loopback;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The emulator measured: the one built beside, or another build named by QUVA_EMULATOR_PROGRAM (to
// compare two versions).
std::string emulatorProgram() {
  const char* other = std::getenv("QUVA_EMULATOR_PROGRAM");
  return other != nullptr && *other != '\0' ? other : QUVA_EMULATOR_PROGRAM;
}

// What `quva-emulator` prints plus what a client reads from it.
struct Emulator {
  quva::testing::EmulatorProcess process{emulatorProgram(), {}};
  std::string authorityPem = [this] {
    std::ifstream file(process.authorityFile());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }();
  std::string key = process.startup().at("api_keys").at(0);

  static std::uint16_t portOf(const std::string& address) { return std::uint16_t(std::stoi(address.substr(address.rfind(':') + 1))); }
  std::uint16_t apiPort() const { return portOf(process.origin()); }
  std::uint16_t hubPort() const { return portOf(process.roomHub()); }
  TlsTestClient::Answer request(http::verb method, const std::string& target, const std::string& body = {}) const {
    TlsTestClient client(apiPort(), authorityPem);
    return client.request(method, target, body, {{"X-Api-Key", key}, {"Content-Type", "application/json"}});
  }
  // `count` keyed calls one after another, each on a connection of its own: how many were answered
  // (404, the session being unknown), and the longest wait in milliseconds.
  std::pair<int, double> keyedCalls(int count) const {
    int answered = 0;
    double worstMs = 0;
    for (int index = 0; index < count; ++index) {
      const auto asked = Clock::now();
      answered += request(http::verb::put, "/open/api/v1/session/unknown/heartbeat").status == 404;
      worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    return {answered, worstMs};
  }
  // Temporary storage credentials from the API, as any holder of the public key gets them.
  std::optional<StoreCredential> credential() const { return storeCredential(apiPort(), authorityPem, "/open/api/v1", key); }
  // Resident and peak resident size in MiB.
  std::pair<double, double> memory() const {
    std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
    double resident = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) resident = std::stod(line.substr(6)) / 1024;
      if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024;
    }
    return {resident, peak};
  }
};

// Reads one message from the hub; none when the connection ends.
std::optional<std::vector<std::uint8_t>> readMessage(asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, wire::kHeaderBytes> head{};
  boost::system::error_code error;
  asio::read(socket, asio::buffer(head), error);
  const auto length = error ? std::nullopt : wire::bodyLength(head);
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> body(*length);
  asio::read(socket, asio::buffer(body), error);
  if (error) return std::nullopt;
  return body;
}

void BM_RoomEventFlood(benchmark::State& state) {
  constexpr int kEvents = 40;
  constexpr std::size_t kEventBytes = 4'000'000;
  for (auto _ : state) {
    Emulator emulator;
    const auto base = std::string("/open/api/v1");
    const auto created = emulator.request(http::verb::post, base + "/session", R"({"model":"q2.1"})");
    if (created.status != 200) return state.SkipWithError("no session");
    const auto data = nlohmann::json::parse(created.body).at("data");
    const std::string id = data.at("sessionUid");
    const auto extra = nlohmann::json::parse(data.at("modelExtra").get<std::string>());
    const auto before = emulator.memory();

    asio::io_context io;
    asio::ip::tcp::socket user(io);
    user.connect({asio::ip::address_v4::loopback(), emulator.hubPort()});
    asio::write(user, asio::buffer(wire::encodeJoin({emulator.process.startup().at("environment").at("QUVA_RTC_APP_ID"),
                                                     extra.at("room_id"), extra.at("rtc_user_id"), extra.at("room_token")})));
    const auto reply = readMessage(user);
    if (!reply || wire::parse(*reply)->joinReply.refusal != wire::RefusalReason::none) return state.SkipWithError("no join");
    // The hub's messages to the user must be read, or its queue to the user closes the link.
    std::thread drain([&] {
      while (readMessage(user)) {
      }
    });
    const nlohmann::json event{{"event", std::string(kEventBytes, 'e')}, {"uid", "task"}, {"user_id", extra.at("rtc_user_id")}};
    const std::string text = event.dump();
    std::size_t recorded = 0;
    std::string record;
    // Each event once the last is in the record: the hub closes a link whose reader falls 16 MiB behind.
    for (std::uint64_t sequence = 1; sequence <= kEvents; ++sequence) {
      asio::write(user, asio::buffer(wire::encodeMedia(wire::MessageType::data, {0, sequence, 0, 0, 1, 0},
                                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
      for (const auto deadline = Clock::now() + 20s; recorded < sequence && Clock::now() < deadline;) {
        record = emulator.request(http::verb::get, "/emulator/sessions/" + id + "/events").body;
        const auto parsed = nlohmann::json::parse(record, nullptr, false);
        recorded = parsed.is_object() ? parsed.at("entries").size() : 0;
      }
    }
    const auto flooded = emulator.memory();

    // Another request while the record is read back again and again.
    std::atomic<bool> reading{true};
    auto reader = std::async(std::launch::async, [&] {
      int reads = 0;
      while (reading) reads += emulator.request(http::verb::get, "/emulator/sessions/" + id + "/events").status == 200;
      return reads;
    });
    double worstMs = 0;
    for (int index = 0; index < 20; ++index) {
      const auto start = Clock::now();
      emulator.request(http::verb::put, base + "/session/" + id + "/heartbeat");
      worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    reading = false;
    const int reads = reader.get();

    emulator.request(http::verb::delete_, base + "/session/" + id);
    user.shutdown(asio::ip::tcp::socket::shutdown_both);
    drain.join();
    const auto closed = emulator.memory();

    state.counters["recorded_events"] = double(recorded);
    state.counters["record_bytes"] = double(record.size());
    state.counters["rss_before_MiB"] = before.first;
    state.counters["rss_flooded_MiB"] = flooded.first;
    state.counters["rss_closed_MiB"] = closed.first;
    state.counters["peak_MiB"] = closed.second;
    state.counters["record_reads"] = reads;
    state.counters["heartbeat_worst_ms"] = worstMs;
  }
}
BENCHMARK(BM_RoomEventFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client with the API key beside 600 idle connections, static (state.range(0) == 0) or kept up
// by reopening what the servers close (1): its requests and joins answered within 30 s.
void BM_IdleConnectionFlood(benchmark::State& state) {
  constexpr auto kWindow = 30s;
  std::signal(SIGPIPE, SIG_IGN);  // a connection the emulator drops fails a request, not the run
  for (auto _ : state) {
    auto emulator = std::make_unique<Emulator>();
    const auto apiPort = emulator->apiPort();
    const auto hubPort = emulator->hubPort();
    const auto pem = emulator->authorityPem;
    const auto key = emulator->key;
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> still;
    std::optional<IdleFlood> kept;
    if (state.range(0) == 0) {
      still = idleConnections(io, {hubPort, apiPort}, 300);
    } else {
      kept.emplace(std::vector<std::uint16_t>{hubPort, apiPort}, 300);
    }
    std::atomic<int> answered{0};
    std::atomic<int> joined{0};
    std::atomic<double> worstMs{0};
    const auto start = Clock::now();
    auto client = std::async(std::launch::async, [&] {
      for (int index = 0; index < 10; ++index) {
        const auto asked = Clock::now();
        TlsTestClient api(apiPort, pem);
        answered += api.request(http::verb::put, "/open/api/v1/session/unknown/heartbeat", {}, {{"X-Api-Key", key}}).status == 404;
        joined += hubAnswersAJoin(hubPort);
        worstMs = std::max(worstMs.load(), std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
    });
    const bool finished = client.wait_for(kWindow) == std::future_status::ready;
    const int answeredInTime = answered;
    const int joinedInTime = joined;
    const double tookMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto reopened = kept ? kept->reopened() : 0;
    kept.reset();
    emulator.reset();  // ends a client still waiting
    try {
      client.get();
    } catch (const std::exception&) {
      // A client cut off by the emulator's end.
    }
    state.counters["api_answered_of_10"] = answeredInTime;
    state.counters["joins_answered_of_10"] = joinedInTime;
    state.counters["all_within_30s"] = finished;
    state.counters["took_ms"] = tookMs;
    state.counters["worst_pair_ms"] = worstMs.load();
    state.counters["flood_reopened"] = double(reopened);
  }
}
BENCHMARK(BM_IdleConnectionFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens a session with the API key: its id and its connection object (room, accounts, token).
std::optional<std::pair<std::string, nlohmann::json>> openSession(const Emulator& emulator) {
  const auto created = emulator.request(http::verb::post, "/open/api/v1/session", R"({"model":"q2.1"})");
  if (created.status != 200) return std::nullopt;
  const auto data = nlohmann::json::parse(created.body).at("data");
  const auto& extra = data.at("modelExtra");
  return std::pair{data.at("sessionUid").get<std::string>(),
                   extra.is_string() ? nlohmann::json::parse(extra.get<std::string>()) : extra};
}

// 200 connections, each announcing an unauthenticated 64 KiB body and sending one byte of it a
// second, reopened as soon as the emulator closes them, beside a client with the API key: how many
// of its 20 requests are answered within 60 s.
void BM_TricklingBodyFlood(benchmark::State& state) {
  constexpr int kConnections = 200;
  constexpr auto kWindow = 60s;
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    auto emulator = std::make_unique<Emulator>();
    const auto port = emulator->apiPort();
    const auto pem = emulator->authorityPem;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> opened{0};
    std::vector<std::thread> trickling;
    for (int index = 0; index < kConnections; ++index) {
      trickling.emplace_back([&] {
        while (!stop) {
          try {
            TlsTestClient client(port, pem);
            ++opened;
            if (!client.sendHead(http::verb::put, "/uploads/slow.png", 64 * 1024)) continue;
            for (int sent = 0; !stop && sent < 64 * 1024 && client.sendBody("x"); ++sent) {
              for (int tick = 0; tick < 10 && !stop; ++tick) std::this_thread::sleep_for(100ms);
            }
          } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);  // no connection now; try again
          }
        }
      });
    }
    std::this_thread::sleep_for(2s);  // the flood under way
    std::atomic<int> answered{0};
    std::atomic<double> worstMs{0};
    auto client = std::async(std::launch::async, [&] {
      for (int index = 0; index < 20; ++index) {
        const auto asked = Clock::now();
        TlsTestClient api(port, pem);
        answered += api.request(http::verb::put, "/open/api/v1/session/unknown/heartbeat", {}, {{"X-Api-Key", emulator->key}}).status == 404;
        worstMs = std::max(worstMs.load(), std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
    });
    const bool finished = client.wait_for(kWindow) == std::future_status::ready;
    const int answeredInTime = answered;
    stop = true;
    emulator.reset();  // ends the flood's connections and a client still waiting
    for (auto& thread : trickling) thread.join();
    try {
      client.get();
    } catch (const std::exception&) {
    }
    state.counters["api_answered_of_20"] = answeredInTime;
    state.counters["all_within_60s"] = finished;
    state.counters["worst_request_ms"] = worstMs.load();
    state.counters["flood_opened"] = double(opened.load());
  }
}
BENCHMARK(BM_TricklingBodyFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The "join never completes" switch (which needs no key) thrown, then 300 connections that each
// present one room token in a held join, reopened as the hub closes them; the switch turned back:
// how many of 10 joins are answered within 30 s, while the flood goes on. Argument: the token is
// good (0) or expired (1).
void BM_HeldJoinFlood(benchmark::State& state) {
  constexpr auto kWindow = 30s;
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    auto emulator = std::make_unique<Emulator>();
    const auto switches = [&](const std::string& name, const std::string& value) {
      TlsTestClient client(emulator->apiPort(), emulator->authorityPem);
      return client.request(http::verb::put, "/emulator/switches/" + name, value).status;
    };
    if (state.range(0) == 1) switches("token-expired", "on");
    const auto session = openSession(*emulator);
    if (state.range(0) == 1) switches("token-expired", "off");
    if (!session) return state.SkipWithError("no session");
    switches("join-never-completes", "on");
    const auto& extra = session->second;
    const std::string appId = emulator->process.startup().at("environment").at("QUVA_RTC_APP_ID");
    auto flood = std::make_unique<IdleFlood>(
        std::vector<std::uint16_t>{emulator->hubPort()}, 300,
        wire::encodeJoin({appId, extra.at("room_id"), extra.at("rtc_user_id"), extra.at("room_token"), false, false}));
    std::this_thread::sleep_for(3s);  // the flood under way
    switches("join-never-completes", "off");
    std::atomic<int> joined{0};
    std::atomic<double> worstMs{0};
    const auto hubPort = emulator->hubPort();
    auto client = std::async(std::launch::async, [&] {
      for (int index = 0; index < 10; ++index) {
        const auto asked = Clock::now();
        joined += hubAnswersAJoin(hubPort);
        worstMs = std::max(worstMs.load(), std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
    });
    const bool finished = client.wait_for(kWindow) == std::future_status::ready;
    const int joinedInTime = joined;
    const auto reopened = flood->reopened();
    flood.reset();
    emulator.reset();
    try {
      client.get();
    } catch (const std::exception&) {
    }
    state.counters["joins_answered_of_10"] = joinedInTime;
    state.counters["all_within_30s"] = finished;
    state.counters["worst_join_ms"] = worstMs.load();
    state.counters["flood_reopened"] = double(reopened);
  }
}
BENCHMARK(BM_HeldJoinFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session's user in its room sends two million mutes, each of another uid: the emulator's resident
// size before, after the mutes, and after the user left.
void BM_MuteFlood(benchmark::State& state) {
  constexpr std::uint64_t kMutes = 2'000'000;
  for (auto _ : state) {
    Emulator emulator;
    const auto session = openSession(emulator);
    if (!session) return state.SkipWithError("no session");
    const auto& extra = session->second;
    const std::string appId = emulator.process.startup().at("environment").at("QUVA_RTC_APP_ID");
    const auto before = emulator.memory();
    asio::io_context io;
    asio::ip::tcp::socket user(io);
    user.connect({asio::ip::address_v4::loopback(), emulator.hubPort()});
    asio::write(user, asio::buffer(wire::encodeJoin({appId, extra.at("room_id"), extra.at("rtc_user_id"), extra.at("room_token")})));
    const auto reply = readMessage(user);
    if (!reply || wire::parse(*reply)->joinReply.refusal != wire::RefusalReason::none) return state.SkipWithError("no join");
    std::thread drain([&] {
      while (readMessage(user)) {
      }
    });
    std::vector<std::uint8_t> batch;
    for (std::uint64_t uid = 1; uid <= kMutes; ++uid) {
      const auto mute = wire::encodeMuteRemote({5'000'000 + uid, wire::MediaKind::video, true});
      batch.insert(batch.end(), mute.begin(), mute.end());
      if (batch.size() > (1u << 20) || uid == kMutes) {
        asio::write(user, asio::buffer(batch));
        batch.clear();
      }
    }
    std::this_thread::sleep_for(3s);  // time for the hub to read them all
    const auto muted = emulator.memory();
    user.shutdown(asio::ip::tcp::socket::shutdown_both);
    drain.join();
    std::this_thread::sleep_for(1s);
    const auto left = emulator.memory();
    state.counters["rss_before_MiB"] = before.first;
    state.counters["rss_muted_MiB"] = muted.first;
    state.counters["rss_left_MiB"] = left.first;
  }
}
BENCHMARK(BM_MuteFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the public key: 40 signed puts of 16 MiB (distinct objects), then 100 connections that each
// download one 16 MiB object and never read the answer, beside a client with the API key. The
// resident size after each flood, the store's bound being 128 MiB, and the client's worst wait
// during the downloads.
void BM_StoreFloods(benchmark::State& state) {
  constexpr std::size_t kObjectBytes = 16u << 20;
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    auto emulator = std::make_unique<Emulator>();
    const auto port = emulator->apiPort();
    const auto credential = emulator->credential();
    if (!credential) return state.SkipWithError("no credential");
    const auto before = emulator->memory();
    const std::string body(kObjectBytes, 'o');
    int stored = 0;
    std::string lastStored;
    for (int index = 0; index < 40; ++index) {
      TlsTestClient client(port, emulator->authorityPem);
      const auto name = "flood-" + std::to_string(index) + ".bin";
      if (signedPut(client, *credential, name, body) != 200) continue;
      ++stored;
      lastStored = name;
    }
    const auto put = emulator->memory();

    std::vector<std::unique_ptr<TlsTestClient>> readers;
    for (int index = 0; index < 100; ++index) {
      readers.push_back(std::make_unique<TlsTestClient>(port, emulator->authorityPem));
      readers.back()->send(http::verb::get, "/" + credential->prefix + lastStored);
    }
    std::this_thread::sleep_for(3s);  // the answers under way as far as they go
    const auto got = emulator->memory();
    const auto [answered, worstMs] = emulator->keyedCalls(5);
    readers.clear();
    std::this_thread::sleep_for(1s);
    const auto closed = emulator->memory();
    state.counters["puts_stored_of_40"] = stored;
    state.counters["rss_before_MiB"] = before.first;
    state.counters["rss_after_puts_MiB"] = put.first;
    state.counters["rss_unread_gets_MiB"] = got.first;
    state.counters["rss_gets_closed_MiB"] = closed.first;
    state.counters["peak_MiB"] = closed.second;
    state.counters["api_answered_of_5"] = answered;
    state.counters["api_worst_ms"] = worstMs;
  }
}
BENCHMARK(BM_StoreFloods)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the public key: 100 connections that each send a signed put of 16 MiB all but its last byte
// and hold it open, beside a client with the API key. The emulator's peak resident size, how many
// of the puts it refused at once, and the client's worst wait meanwhile.
void BM_UploadsHeldOpen(benchmark::State& state) {
  constexpr std::size_t kObjectBytes = 16u << 20;
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    auto emulator = std::make_unique<Emulator>();
    const auto port = emulator->apiPort();
    const auto credential = emulator->credential();
    if (!credential) return state.SkipWithError("no credential");
    const auto before = emulator->memory();
    const std::string body(kObjectBytes - 1, 'h');
    std::vector<std::unique_ptr<TlsTestClient>> uploads;
    int sent = 0;
    for (int index = 0; index < 100; ++index) {
      uploads.push_back(std::make_unique<TlsTestClient>(port, emulator->authorityPem));
      const auto [target, headers] = signedPutRequest(*credential, "held-" + std::to_string(index) + ".bin");
      sent += uploads.back()->sendHead(http::verb::put, target, kObjectBytes, headers) && uploads.back()->sendBody(body);
    }
    const auto held = emulator->memory();
    const auto [answered, worstMs] = emulator->keyedCalls(5);
    // The last byte: a held put completes; a refused one has its answer waiting, or its connection
    // ended already.
    std::map<int, int> statuses;
    for (auto& upload : uploads) {
      upload->sendBody("h");
      ++statuses[upload->receive().status];
    }
    uploads.clear();
    state.counters["bodies_sent_of_100"] = sent;
    state.counters["stored_200"] = statuses[200];
    state.counters["refused_503"] = statuses[503];
    state.counters["cut_off"] = statuses[0];
    state.counters["rss_before_MiB"] = before.first;
    state.counters["rss_held_MiB"] = held.first;
    state.counters["peak_MiB"] = emulator->memory().second;
    state.counters["api_answered_of_5"] = answered;
    state.counters["api_worst_ms"] = worstMs;
  }
}
BENCHMARK(BM_UploadsHeldOpen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the API key: signed puts of 16 MiB, one after another for a few seconds, while a second client
// sends keyed calls with small bodies one at a time. How long those calls wait, during the uploads and
// (for comparison) before them.
void BM_CallsBesideLargeUploads(benchmark::State& state) {
  constexpr std::size_t kObjectBytes = 16u << 20;
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    auto emulator = std::make_unique<Emulator>();
    const auto port = emulator->apiPort();
    const auto credential = emulator->credential();
    if (!credential) return state.SkipWithError("no credential");
    TlsTestClient caller(port, emulator->authorityPem);
    const auto call = [&] {
      const auto asked = Clock::now();
      const bool answered = caller.request(http::verb::put, "/open/api/v1/session/unknown/heartbeat", {},
                                           {{"X-Api-Key", emulator->key}}).status == 404;
      return answered ? std::chrono::duration<double, std::milli>(Clock::now() - asked).count() : -1.0;
    };
    const auto percentile = [](std::vector<double> waits, double share) {
      if (waits.empty()) return 0.0;
      std::sort(waits.begin(), waits.end());
      return waits[std::min(waits.size() - 1, std::size_t(share * double(waits.size())))];
    };
    std::vector<double> quiet;
    for (int index = 0; index < 50; ++index) quiet.push_back(call());

    std::atomic<bool> uploading{true};
    std::atomic<int> uploaded{0};
    auto uploader = std::async(std::launch::async, [&] {
      const std::string body(kObjectBytes, 'u');
      TlsTestClient client(port, emulator->authorityPem);
      for (int index = 0; index < 8; ++index) uploaded += signedPut(client, *credential, "big-" + std::to_string(index % 4) + ".bin", body) == 200;
      uploading = false;
    });
    std::vector<double> busy;
    int failed = 0;
    while (uploading) {
      const double waited = call();
      if (waited < 0) ++failed; else busy.push_back(waited);
    }
    uploader.get();
    state.counters["uploads_stored_of_8"] = uploaded.load();
    state.counters["calls_during_uploads"] = double(busy.size());
    state.counters["calls_failed"] = failed;
    state.counters["quiet_median_ms"] = percentile(quiet, 0.5);
    state.counters["busy_median_ms"] = percentile(busy, 0.5);
    state.counters["busy_p95_ms"] = percentile(busy, 0.95);
    state.counters["busy_worst_ms"] = busy.empty() ? 0 : *std::max_element(busy.begin(), busy.end());
  }
}
BENCHMARK(BM_CallsBesideLargeUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvina::testing
