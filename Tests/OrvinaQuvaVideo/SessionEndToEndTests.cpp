// The real program over pipes against the real quva-emulator, on the synthetic camera: one row per
// failure switch, each with its own emulator and program, and the sizes and settings of a session.
// The whole demo session, which judges timing, runs alone (SessionWalkthroughTests.cpp).

#include "OrvinaQuvaVideo/Support/SessionChecks.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace orvina::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Packet = SessionRig::Packet;

// What one failure switch must show.
enum class Outcome {
  errorOnly,           // the start fails; no session is created
  errorAfterStall,     // a "stop" meanwhile answers at once, cancels the request and the start fails
  rtcFailedThenError,  // "rtc-failed" before the start's error; the session is closed once
  failsMidGeneration,  // thrown while generating: one "rtc-failed", "remote" ends, "stop" answers
  startSucceeds,       // the switch does not keep the session from starting
  quietAfterStop,      // starts; after "stop" descriptor 3 falls silent
};

struct SwitchRow {
  const char* name;
  Outcome outcome;
};

std::string testName(const ::testing::TestParamInfo<SwitchRow>& info) {
  std::string name = info.param.name;
  if (info.param.outcome == Outcome::failsMidGeneration) name += "-while-generating";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class SwitchEndToEndTest : public ::testing::TestWithParam<SwitchRow> {};

TEST_P(SwitchEndToEndTest, ProgramAnswersTheFailureAsDesigned) {
  const SwitchRow& row = GetParam();
  const bool atStart = row.outcome != Outcome::failsMidGeneration;
  std::vector<std::string> arguments;
  if (atStart) arguments = {"--fail", row.name};
  // The object store's bound, short so that a stalled upload ends soon; a stall row keeps the
  // default, which only the stop may cut short.
  VideoProcess::Environment environment{{"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "2"}};
  if (row.outcome == Outcome::errorAfterStall) environment.clear();
  SessionRig rig(arguments, environment);

  switch (row.outcome) {
    case Outcome::errorOnly: {
      const auto reply = rig.command("start", rig.startPayload(), 60s);
      EXPECT_TRUE(isError(reply)) << (reply ? reply->value.dump() : "no reply");
      const auto calls = rig.calls();
      EXPECT_EQ(callsOf(calls, "POST", "/session"), 0u);
      // The failure came from the switched request, not from anywhere before it.
      const std::string name = row.name;
      if (name == "sts-fails") {
        EXPECT_GT(callsOf(calls, "GET", "/cos/sts"), 0u);
      }
      if (name == "put-fails") {
        EXPECT_GT(callsOf(calls, "PUT", ".png"), 0u);
      }
      if (name == "connection-failure") {
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const json& call) { return call.at("status").is_null(); }));
      }
      EXPECT_TRUE(rig.reports("rtc-failed").empty());
      break;
    }
    case Outcome::errorAfterStall: {
      const int start = rig.send("start", rig.startPayload());
      const std::string stalled = std::string(row.name) == "sts-stalls" ? "/cos/sts" : "";
      ASSERT_TRUE(rig.awaitEmulator([&] {
        const auto calls = rig.calls();
        return stalled.empty() ? callsOf(calls, "PUT", ".png") + callsOf(calls, "PUT", ".jpeg") > 0
                               : callsOf(calls, "GET", stalled) > 0;
      }, 30s)) << "the stalled request";
      const auto stopSent = SessionRig::Clock::now();
      const auto stopped = rig.command("stop", json::object(), 10s);
      ASSERT_TRUE(isResult(stopped));
      EXPECT_LT(stopped->at - stopSent, 2s) << "the stop does not wait for the stalled request";
      // The stop cancels the stalled request: the start answers now, not at the request's bound.
      const auto failed = rig.awaitReply(start, 60s);
      ASSERT_TRUE(isError(failed));
      EXPECT_LT(failed->at - stopSent, 3s);
      RecordProperty("stopToStartReplyMs", int(std::chrono::duration_cast<std::chrono::milliseconds>(failed->at - stopSent).count()));
      EXPECT_EQ(callsOf(rig.calls(), "POST", "/session"), 0u);
      // Nothing is left to wait for: the end of input ends the program at once.
      const auto closed = SessionRig::Clock::now();
      rig.program().closeInput();
      EXPECT_EQ(rig.program().waitForExit(5s), 0);
      RecordProperty("closeToExitMs", int(std::chrono::duration_cast<std::chrono::milliseconds>(SessionRig::Clock::now() - closed).count()));
      break;
    }
    case Outcome::rtcFailedThenError: {
      const int start = rig.send("start", rig.startPayload());
      const auto reply = rig.awaitReply(start, 90s);
      ASSERT_TRUE(isError(reply)) << (reply ? reply->value.dump() : "no reply");
      const auto failed = rig.reports("rtc-failed");
      ASSERT_FALSE(failed.empty()) << "rtc-failed before the error reply";
      EXPECT_LT(failed.front().at, reply->at);
      EXPECT_EQ(failed.front().value, json({{"event", "report"}, {"type", "rtc-failed"}, {"sessionId", "e2e"}, {"generation", 7}}));
      const std::string session = rig.createdSession();
      ASSERT_FALSE(session.empty());
      EXPECT_TRUE(rig.awaitEmulator([&] { return callsOf(rig.calls(), "DELETE", "/session/" + session) > 0; }, 20s));
      EXPECT_EQ(callsOf(rig.calls(), "DELETE", "/session/" + session), 1u);
      break;
    }
    case Outcome::failsMidGeneration: {
      ASSERT_TRUE(isResult(rig.command("start", rig.startPayload(), 90s)));
      ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 3; }));
      ASSERT_TRUE(rig.setSwitch(row.name, true));
      const auto failed = rig.awaitReport("rtc-failed", 90s);
      ASSERT_TRUE(failed);
      EXPECT_TRUE(rig.awaitQuietFrames(1s)) << "\"remote\" ends";
      EXPECT_EQ(acceptedAfter(rig.packets(), *failed, "remote"), 0u);
      const auto stopSent = SessionRig::Clock::now();
      const auto stopped = rig.command("stop", json::object(), 10s);
      ASSERT_TRUE(isResult(stopped));
      EXPECT_LT(stopped->at - stopSent, 2s);
      EXPECT_EQ(rig.reports("rtc-failed").size(), 1u);
      break;
    }
    case Outcome::startSucceeds:
    case Outcome::quietAfterStop: {
      const auto reply = rig.command("start", rig.startPayload(), 90s);
      ASSERT_TRUE(isResult(reply)) << (reply ? reply->value.dump() : "no reply");
      ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 3; }));
      const auto stopped = rig.command("stop", json::object(), 10s);
      ASSERT_TRUE(isResult(stopped));
      EXPECT_TRUE(rig.awaitQuietFrames(1s));
      EXPECT_EQ(acceptedAfter(rig.packets(), *stopped), 0u);
      EXPECT_TRUE(rig.reports("rtc-failed").empty());
      // The host's reference upload asks for no safety check.
      EXPECT_EQ(callsOf(rig.calls(), "POST", "/cos/image/check"), 0u);
      break;
    }
  }
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchEndToEndTest,
                         ::testing::Values(SwitchRow{"sts-fails", Outcome::errorOnly},
                                           SwitchRow{"put-fails", Outcome::errorOnly},
                                           SwitchRow{"connection-failure", Outcome::errorOnly},
                                           SwitchRow{"sts-stalls", Outcome::errorAfterStall},
                                           SwitchRow{"put-stalls", Outcome::errorAfterStall},
                                           SwitchRow{"token-expired", Outcome::rtcFailedThenError},
                                           SwitchRow{"join-never-completes", Outcome::rtcFailedThenError},
                                           SwitchRow{"bot-never-publishes", Outcome::rtcFailedThenError},
                                           SwitchRow{"publishes-without-frames", Outcome::rtcFailedThenError},
                                           SwitchRow{"heartbeat-inactive", Outcome::failsMidGeneration},
                                           SwitchRow{"connection-failure", Outcome::failsMidGeneration},
                                           SwitchRow{"unpublish-mid-generation", Outcome::failsMidGeneration},
                                           SwitchRow{"unsafe-image", Outcome::startSucceeds},
                                           SwitchRow{"publish-at-join", Outcome::startSucceeds},
                                           SwitchRow{"keep-publishing-after-stop", Outcome::quietAfterStop}),
                         testName);

// A hundred sessions in one process, with a new reference and a camera mute and unmute in every
// other one: each "stop" is answered (a stop that cancels the session's remaining work must never
// take the program down), the program exits with status 0, and the service saw every session it
// created closed exactly once.
TEST(SessionEndToEndTest, AHundredStartsAndStopsInOneProcessAreEachAnswered) {
  constexpr int kCycles = 100;
  SessionRig rig;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
    const auto started = rig.command("start", rig.startPayload(), 90s);
    ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
    if (cycle % 2 == 1) {
      const std::string& picture = cycle % 4 == 1 ? kReferenceBlue : kReferenceRed;
      EXPECT_TRUE(isResult(rig.command("reference", {{"imageData", picture}}, 60s)));
      EXPECT_TRUE(isResult(rig.command("camera-mute", {{"muted", true}}, 10s)));
      EXPECT_TRUE(isResult(rig.command("camera-mute", {{"muted", false}}, 10s)));
    }
    const auto stopped = rig.command("stop", json::object(), 30s);
    ASSERT_TRUE(stopped) << "no answer to the stop";
    ASSERT_EQ(stopped->value.at("result"), json({{"stopped", true}}));
  }
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(30s), 0);
  EXPECT_TRUE(rig.channelError().empty()) << rig.channelError();

  const auto calls = rig.calls();
  std::vector<std::string> sessions;
  for (const auto& call : calls) {
    if (call.value("method", "") == "POST" && call.value("status", json()) == 200 && call.contains("sessionId")) {
      sessions.push_back(call.at("sessionId"));
    }
  }
  EXPECT_EQ(sessions.size(), std::size_t(kCycles));
  for (const auto& session : sessions) {
    EXPECT_EQ(callsOf(calls, "DELETE", "/session/" + session), 1u) << session;
  }
}

// "stop" sent after "start" at moments that home in on the session's creation at the service: a
// cycle whose stop came before the creation's request stops the next one later, a cycle that
// created its session stops the next one sooner, so that most stops come while the request is in
// flight or its answer on the way, whatever the machine's load. Every stop is answered, and every
// session the service made is closed exactly once by the time the program has exited.
TEST(SessionEndToEndTest, AStopThatRacesTheStartLeavesNoSessionOpenAtTheService) {
  constexpr int kCycles = 60;
  SessionRig rig;
  const auto creations = [&rig] { return callsOf(rig.calls(), "POST", "/session"); };
  // Strides that double until the first creation (the first start also makes the SDK's runtime, and
  // a loaded machine moves the creation by seconds), short ones around it after.
  std::int64_t delayMs = 0;
  std::int64_t stride = 10;
  bool homed = false;
  std::size_t created = creations();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(::testing::Message() << "cycle " << cycle << ", stop after " << delayMs << " ms");
    const int start = rig.send("start", rig.startPayload());
    // Reads standard output meanwhile, up to the moment of the stop.
    rig.awaitLine([](const SessionRig::Line&) { return false; }, std::chrono::milliseconds(delayMs));
    const int stop = rig.send("stop");
    ASSERT_TRUE(rig.awaitReply(start, 90s)) << "no answer to the start";
    const auto stopped = rig.awaitReply(stop, 30s);
    ASSERT_TRUE(stopped) << "no answer to the stop";
    ASSERT_EQ(stopped->value.at("result"), json({{"stopped", true}}));
    const std::size_t now = creations();
    homed = homed || now > created;
    if (homed) {
      delayMs = now > created ? std::max<std::int64_t>(0, delayMs - 2) : delayMs + 2;
    } else {
      delayMs += stride;
      stride = std::min<std::int64_t>(stride * 2, 640);
    }
    created = now;
  }
  rig.program().closeInput();
  // Bounded generously: the leak check at exit of a sanitized program on a loaded machine is slow.
  EXPECT_EQ(rig.program().waitForExit(90s), 0);

  const auto calls = rig.calls();
  std::vector<std::string> sessions;
  for (const auto& call : calls) {
    if (call.value("method", "") == "POST" && call.value("status", json()) == 200 && call.contains("sessionId")) {
      sessions.push_back(call.at("sessionId"));
    }
  }
  EXPECT_FALSE(sessions.empty());
  for (const auto& session : sessions) {
    EXPECT_EQ(callsOf(calls, "DELETE", "/session/" + session), 1u) << session;
  }
}

// The end of input while the store stalls the start's upload: the upload is cancelled, the start
// answers its error, and the program exits at once rather than after the store's bound.
TEST(SessionEndToEndTest, TheEndOfInputDuringAStalledUploadAnswersTheStartAndExits) {
  SessionRig rig({"--fail", "put-stalls"});
  const int start = rig.send("start", rig.startPayload());
  ASSERT_TRUE(rig.awaitEmulator([&] { return callsOf(rig.calls(), "PUT", ".png") > 0; }, 30s)) << "the stalled put";
  const auto closed = SessionRig::Clock::now();
  rig.program().closeInput();
  const auto failed = rig.awaitReply(start, 30s);
  EXPECT_TRUE(isError(failed));
  EXPECT_EQ(rig.program().waitForExit(5s), 0);
  RecordProperty("closeToExitMs",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(SessionRig::Clock::now() - closed).count()));
}

// The end of input while a start waits for the RTC room, or for the first generated frame after the
// bot was asked to start: the session stops at once, as at "stop", the start answers its error,
// and the program is gone within a second (not after the SDK's own time limits).
TEST(SessionEndToEndTest, TheEndOfInputDuringAHeldStartEndsTheProgramWithinASecond) {
  struct Row {
    const char* name;
    bool botAskedToStart;  // held after the bot was asked to start, rather than in the join
  };
  for (const Row row : {Row{"join-never-completes", false}, Row{"bot-never-publishes", true}}) {
    SCOPED_TRACE(row.name);
    SessionRig rig({"--fail", row.name}, VideoProcess::withoutLeakCheckAtExit({}));
    const int start = rig.send("start", rig.startPayload());
    ASSERT_TRUE(rig.awaitEmulator([&] {
      const std::string session = rig.createdSession();
      if (session.empty()) return false;
      if (!row.botAskedToStart) return true;
      const auto entries = rig.getJson("/emulator/sessions/" + session + "/events").value("entries", json::array());
      return std::any_of(entries.begin(), entries.end(),
                         [](const json& entry) { return entry.value("event", "") == "start"; });
    }, 30s)) << "the start was never held";
    const auto closed = SessionRig::Clock::now();
    rig.program().closeInput();
    const auto exited = rig.program().waitForExit(30s);
    const auto exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(SessionRig::Clock::now() - closed);
    RecordProperty(std::string(row.name) + "CloseToExitMs", int(exitMs.count()));
    EXPECT_EQ(exited, 0);
    EXPECT_LT(exitMs, 1s) << "the input ended " << exitMs.count() << " ms before the program exited";
    EXPECT_TRUE(isError(rig.awaitReply(start, 5s)));
  }
}

// SIGTERM, as a desktop host that quits sends it, ends the program as the end of input does: while
// a session generates, and while a start waits for the RTC room, the session is stopped and closed
// at the service once, a held start answers its error, and the program exits with status 0 within
// a second.
TEST(SessionEndToEndTest, SigtermStopsAndClosesTheSessionAndExitsWithinASecond) {
  struct Row {
    const char* name;
    const char* failure;  // the emulator's switch, or none
  };
  for (const Row row : {Row{"generating", nullptr}, Row{"start held in the join", "join-never-completes"}}) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments;
    if (row.failure) arguments = {"--fail", row.failure};
    SessionRig rig(arguments, VideoProcess::withoutLeakCheckAtExit({}));
    const int start = rig.send("start", rig.startPayload());
    if (row.failure) {
      ASSERT_TRUE(rig.awaitEmulator([&] { return !rig.createdSession().empty(); }, 30s)) << "no session created";
    } else {
      ASSERT_TRUE(isResult(rig.awaitReply(start, 90s)));
      ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 3; }));
    }
    const std::string session = rig.createdSession();
    ASSERT_FALSE(session.empty());
    const auto signalled = SessionRig::Clock::now();
    ASSERT_EQ(::kill(rig.program().pid(), SIGTERM), 0);
    const auto exited = rig.program().waitForExit(30s);
    const auto exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(SessionRig::Clock::now() - signalled);
    RecordProperty(std::string(row.failure ? "held" : "generating") + "SigtermToExitMs", int(exitMs.count()));
    EXPECT_EQ(exited, 0);
    EXPECT_LT(exitMs, 1s) << "SIGTERM came " << exitMs.count() << " ms before the program exited";
    if (row.failure) {
      EXPECT_TRUE(isError(rig.awaitReply(start, 5s)));
    }
    EXPECT_TRUE(rig.awaitEmulator([&] { return callsOf(rig.calls(), "DELETE", "/session/" + session) > 0; }, 5s))
        << "the service session was left open";
    const auto calls = rig.calls();
    EXPECT_EQ(callsOf(calls, "POST", "/session"), 1u);
    EXPECT_EQ(callsOf(calls, "DELETE", "/session/" + session), 1u);
  }
}

// A host that floods "reference" while the object store stalls: each newer image replaces the one
// still waiting, which answers {"updated": false} at once, so the program holds one upload whatever
// the number sent; the newest, sent once the store answers again, takes effect.
TEST(SessionEndToEndTest, AReferenceFloodWhileTheStoreStallsHoldsOnlyTheNewest) {
  SessionRig rig({}, VideoProcess::withSmallQuarantine({}));
  ASSERT_TRUE(isResult(rig.command("start", rig.startPayload(), 90s)));
  ASSERT_TRUE(rig.setSwitch("put-stalls", true));
  const long before = rig.program().peakResidentKiB();
  // Data URLs of 1.39 MB (a body the store takes whole before it stalls), 42 MB in all.
  const std::string large = "data:image/png;base64," + std::string(1'390'000, 'A');
  constexpr int kFlood = 30;
  std::vector<int> flood;
  for (int n = 0; n < kFlood; ++n) flood.push_back(rig.send("reference", {{"imageData", large}}));
  for (int n = 0; n + 1 < kFlood; ++n) {
    const auto reply = rig.awaitReply(flood[std::size_t(n)], 60s);
    ASSERT_TRUE(reply) << n;
    EXPECT_EQ(reply->value.at("result"), json({{"updated", false}})) << n;
  }
  const long grown = rig.program().peakResidentKiB() - before;
  RecordProperty("peakGrowthKiB", int(grown));
  EXPECT_LT(grown, 96 * 1024 * kSanitizerSizeFactor) << "42 MB of references were sent";
  ASSERT_TRUE(rig.setSwitch("put-stalls", false));
  const auto newest = rig.command("reference", {{"imageData", kReferenceBlue}}, 60s);
  ASSERT_TRUE(isResult(newest));
  EXPECT_EQ(newest->value.at("result"), json({{"updated", true}}));
  EXPECT_EQ(rig.awaitReply(flood.back(), 5s)->value.at("result"), json({{"updated", false}}));
  ASSERT_TRUE(isResult(rig.command("stop", json::object(), 10s)));
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
}

// A reference of the largest size goes up to the store whole, at the start and while generating.
TEST(SessionEndToEndTest, TheLargestReferenceIsUploadedAtTheStartAndWhileGenerating) {
  SessionRig rig;
  auto payload = rig.startPayload();
  payload["imageData"] = largestReference(0x11);
  ASSERT_GT(payload["imageData"].get<std::string>().size(), 6'291'400u);
  const auto started = rig.command("start", payload, 90s);
  ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
  ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 3; }));
  const auto changed = rig.command("reference", {{"imageData", largestReference(0x22)}}, 60s);
  EXPECT_TRUE(isResult(changed)) << (changed ? changed->value.dump() : "no reply");
  const auto calls = rig.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const json& call) {
                            return call.at("method") == "PUT" && call.at("path").get<std::string>().ends_with(".png") &&
                                   call.at("status") == 200;
                          }),
            2)
      << calls.dump();
  ASSERT_TRUE(isResult(rig.command("stop", json::object(), 10s)));
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
}

// The generated frames come at the size the bot was asked: the first landscape target at the start,
// then whatever "change_target_size" the SDK's downlink adaptation sends; "source-health" reports
// the size that arrived.
TEST(SessionEndToEndTest, GeneratedFramesComeAtTheTargetSizeTheBotWasAsked) {
  SessionRig rig;
  const auto started = rig.command("start", rig.startPayload(), 90s);
  ASSERT_TRUE(isResult(started)) << (started ? started->value.dump() : "no reply");
  const std::string upstream = rig.createdSession();
  ASSERT_TRUE(rig.awaitPackets([](const auto& packets) { return countKind(packets, "remote") >= 5; }));
  ASSERT_TRUE(rig.awaitReport("source-health"));
  ASSERT_TRUE(isResult(rig.command("stop", json::object(), 10s)));

  std::vector<std::pair<std::int32_t, std::int32_t>> asked;
  const json record = rig.getJson("/emulator/sessions/" + upstream + "/events");
  for (const auto& entry : record.at("entries")) {
    if (entry.contains("targetSize")) asked.emplace_back(entry.at("targetSize").at(0), entry.at("targetSize").at(1));
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), std::pair(kLandscapeTargetWidth, kLandscapeTargetHeight)) << "the first landscape target";
  // Arrived sizes follow the asked ones in order: a size may be skipped, never invented or reordered.
  const auto followsTheAskedSizes = [&](const std::vector<std::pair<std::int32_t, std::int32_t>>& arrived) {
    std::size_t next = 0;
    for (const auto& size : arrived) {
      while (next < asked.size() && asked[next] != size) ++next;
      if (next == asked.size()) return false;
    }
    return true;
  };
  std::vector<std::pair<std::int32_t, std::int32_t>> remote;
  for (const auto& packet : rig.packets()) {
    if (packet.kind() == "remote") remote.emplace_back(packet.width, packet.height);
  }
  ASSERT_FALSE(remote.empty());
  EXPECT_EQ(remote.front(), asked.front());
  EXPECT_TRUE(followsTheAskedSizes(remote));
  std::vector<std::pair<std::int32_t, std::int32_t>> reported;
  for (const auto& health : rig.reports("source-health")) {
    reported.emplace_back(health.value.at("receivedWidth"), health.value.at("receivedHeight"));
  }
  EXPECT_EQ(reported.front(), asked.front());
  EXPECT_TRUE(followsTheAskedSizes(reported));

  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
}

// One setting the program cannot use, beside the emulator's usable ones: the program keeps
// answering its host, but refuses the session, says why on standard error (once at its start, once
// for the refused start, a password in the refused value left out, and so is the API key a user
// pasted into the wrong variable, which the program learns only with the start), and nothing
// reaches the service or its store.
TEST(SessionEndToEndTest, AnUnusableSettingRefusesTheSessionAndReachesNoEndpoint) {
  struct Row {
    const char* name;
    const char* value;
    const char* secret;  // never on standard error
  };
  for (const auto& [name, value, secret] :
       {Row{"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "0", "hunter2-secret"}, Row{"QUVA_ROOM_HUB", "nohost", "hunter2-secret"},
        Row{"QUVA_API_BASE_URL_CHINA", "http://user:hunter2-secret@127.0.0.1:9/open/api/v1", "hunter2-secret"},
        Row{"QUVA_ROOM_HUB", "emulator-key", "emulator-key"}}) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    SessionRig rig({}, {{name, value}}, OutputPipe{.keepErrors = true});
    ASSERT_TRUE(isResult(rig.command("probe", json::object(), 20s)));
    const auto started = rig.command("start", rig.startPayload(), 60s);
    EXPECT_TRUE(isError(started)) << (started ? started->value.dump() : "no reply");
    EXPECT_TRUE(isError(rig.command("reference", {{"imageData", kReferenceBlue}}, 20s)));
    EXPECT_TRUE(isResult(rig.command("stop", json::object(), 10s)));
    EXPECT_TRUE(rig.calls().empty()) << rig.calls().dump();
    EXPECT_TRUE(rig.reports("rtc-failed").empty());
    std::istringstream errors(rig.program().errorOutput());
    std::vector<std::string> naming;
    for (std::string line; std::getline(errors, line);) {
      if (line.find(name) != std::string::npos) naming.push_back(line);
    }
    ASSERT_EQ(naming.size(), 2u) << rig.program().errorOutput();
    ASSERT_EQ(rig.startPayload().at("temporaryApiKey"), "emulator-key");
    EXPECT_EQ(rig.program().errorOutput().find(secret), std::string::npos) << rig.program().errorOutput();
    EXPECT_TRUE(naming[0].starts_with(name)) << naming[0];
    EXPECT_TRUE(naming[1].starts_with(std::string(R"(Command "start" failed (INVALID_CONFIGURATION): )") + name))
        << naming[1];
    rig.program().closeInput();
    EXPECT_EQ(rig.program().waitForExit(20s), 0);
  }
}

// The host hears only "native_video_failed"; standard error tells the user why, one line per failed
// command, and never holds the key: the service refusing a wrong key, a room hub that cannot be
// reached, a virtual camera that is not there, an unknown action.
TEST(SessionEndToEndTest, EachFailedCommandsReasonGoesToStandardErrorWithoutTheKey) {
  SessionRig rig({}, {{"QUVA_ROOM_HUB", "127.0.0.1:1"}}, OutputPipe{.keepErrors = true});
  const auto linesOf = [&](const std::string& action) {
    std::vector<std::string> found;
    std::istringstream errors(rig.program().errorOutput());
    for (std::string line; std::getline(errors, line);) {
      if (line.starts_with("Command \"" + action + "\" failed")) found.push_back(line);
    }
    return found;
  };

  EXPECT_TRUE(isError(rig.command("no-such-action", json::object(), 20s)));
  EXPECT_EQ(linesOf("no-such-action"),
            std::vector<std::string>{R"(Command "no-such-action" failed (invalidCommand): unknown action)"});

  // A machine with a v4l2loopback node labelled for the program opens it instead.
  if (isError(rig.command("output-configure", {{"systemCameraEnabled", true}}, 20s))) {
    EXPECT_EQ(linesOf("output-configure"),
              std::vector<std::string>{R"(Command "output-configure" failed (virtual camera): camera_not_registered)"});
  }

  const std::string wrongKey = "hk-wrong-7f3a9c2e51";
  auto refused = rig.startPayload();
  refused["temporaryApiKey"] = wrongKey;
  EXPECT_TRUE(isError(rig.command("start", refused, 60s)));
  auto lines = linesOf("start");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"(Command "start" failed (API_ERROR): )")) << lines[0];

  const auto started = rig.command("start", rig.startPayload(), 90s);
  EXPECT_TRUE(isError(started)) << (started ? started->value.dump() : "no reply");
  lines = linesOf("start");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with(R"(Command "start" failed (RTC_ERROR): )")) << lines[1];

  const std::string errors = rig.program().errorOutput();
  EXPECT_EQ(errors.find(wrongKey), std::string::npos) << errors;
  EXPECT_EQ(errors.find(rig.startPayload().at("temporaryApiKey").get<std::string>()), std::string::npos) << errors;
  rig.program().closeInput();
  EXPECT_EQ(rig.program().waitForExit(20s), 0);
}

}  // namespace
}  // namespace orvina::testing
