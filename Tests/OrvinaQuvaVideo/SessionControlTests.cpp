/*
 * Checks how the host carries a live video session from "start" to "stop", with the SDK, its
 * storage, the cameras and the clock replaced by fakes. A test scripts the fakes first, then sends
 * JSON command lines; replies and reports are read back as JSON, and the fake manager's call list
 * shows what reached the SDK and in which order. Time passes only when a test advances the clock,
 * and pending work runs when the test drives the io context until idle. Gates hold an upload or a
 * generation start half done, so that another command can arrive in between. The host's revision
 * counts leases taken and sessions or previews stopped, which tells a refused command from one
 * that was started and torn down.
 */
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Session/ReferenceImage.h"
#include "OrvinaQuvaVideo/Host/CommandStream.h"
#include "OrvinaQuvaVideo/Host/HostLoop.h"
#include "OrvinaQuvaVideo/Support/FramePackets.h"
#include "OrvinaQuvaVideo/Support/HostFixture.h"
#include "Platform/Text/Text.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace orvina::video {
namespace {

using json::Json;
using namespace std::chrono_literals;

// ---- The reference image's data URL ------------------------------------------------------------

TEST(ReferenceImageTest, TakesOnlyStrictBase64OfTheThreePrefixesWithinTheLimit) {
  // One data URL and the file name it should decode to; the null file name doubles as the mark of
  // a refusal.
  struct Case {
    const char* name;
    std::string text;
    const char* fileName;  // null: refused
  };
  // The prefix has 22 characters, which leaves 6,291,434 for the base64 text. That is 2 more than
  // a multiple of 4, so 2 are taken off: 6,291,432 letters, 6,291,454 bytes in all.
  const std::string prefix = "data:image/png;base64,";
  // The longest PNG data URL within 6,291,456 bytes, and the next longer one.
  const std::string largest = prefix + std::string(ReferenceImage::kMaximumTextBytes - prefix.size() - 2, 'A');
  // Adding 2 instead gives 6,291,436 letters, again a multiple of 4, and 6,291,458 bytes in all.
  // The text is well-formed base64, so only its length can be the reason for the refusal.
  const std::string tooLarge = prefix + std::string(ReferenceImage::kMaximumTextBytes - prefix.size() + 2, 'A');
  // Equal remainders mean that the part after the prefix is a multiple of 4 long. If the limit or
  // the prefix changed, this stops the test before "largest" fails for its shape rather than its
  // size.
  ASSERT_EQ(largest.size() % 4, prefix.size() % 4);
  // The refused texts stay close to an accepted one, so that each points at one rule. In
  // "non-canonical last bits" the final letter before "==" carries only 2 bits of data and its 4
  // low bits must be zero: Q is 16 (010000) and passes, R is 17 (010001) and does not.
  const std::vector<Case> cases = {
      {"png", "data:image/png;base64,UE5HIQ==", "reference.png"},
      {"jpeg", "data:image/jpeg;base64,/9j/", "reference.jpeg"},
      {"webp", "data:image/webp;base64,UklGRg==", "reference.webp"},
      {"largest within the limit", largest, "reference.png"},
      {"over the limit", tooLarge, nullptr},
      {"6,291,457 bytes", prefix + std::string(ReferenceImage::kMaximumTextBytes + 1 - prefix.size(), 'A'), nullptr},
      {"gif", "data:image/gif;base64,R0lGOA==", nullptr},
      {"no comma", "data:image/png;base64UE5HIQ==", nullptr},
      {"prefix in other case", "data:image/PNG;base64,UE5HIQ==", nullptr},
      {"missing padding", "data:image/png;base64,UE5HIQ", nullptr},
      {"padding in the middle", "data:image/png;base64,UE==UE5HIQ==", nullptr},
      {"line break", "data:image/png;base64,UE5H\nIQ==", nullptr},
      {"space", "data:image/png;base64, UE5HIQ==", nullptr},
      {"url-safe alphabet", "data:image/png;base64,_-_-", nullptr},
      {"non-canonical last bits", "data:image/png;base64,UE5HIR==", nullptr},
      {"empty", "data:image/png;base64,", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused image surfaces as NativeVideoFailure, not as an empty result, so there is nothing
    // further to compare for this case.
    if (!c.fileName) {
      EXPECT_THROW(ReferenceImage::decode(c.text), NativeVideoFailure);
      continue;
    }
    const auto image = ReferenceImage::decode(c.text);
    EXPECT_EQ(image.fileName, c.fileName);
    // "reference." is 10 characters long, so the rest of the name is the image type:
    // "reference.jpeg" gives "image/jpeg".
    EXPECT_EQ(image.contentType, "image/" + std::string(c.fileName).substr(10));
    // Encoding the bytes again must give back the very text after the comma. This works as a check
    // because just one spelling of the bytes is accepted: padded, without spaces and with zero
    // spare bits.
    EXPECT_EQ(text::base64Encode(image.bytes), c.text.substr(c.text.find(',') + 1));
  }
}

TEST(ReferenceImageTest, OnlyAnHttpsResultIsAReference) {
  EXPECT_TRUE(isHttpsURL("https://bucket.example.test/a.png"));
  // The scheme is compared with its case, and "https:" without the slashes is not enough.
  for (const char* url : {"http://bucket.example.test/a.png", "HTTPS://bucket.example.test/a.png", "https:", "ftp://x", ""})
    EXPECT_FALSE(isHttpsURL(url)) << url;
}

// ---- Session control ----------------------------------------------------------------------------

class SessionControlTest : public testing::HostFixture {
 protected:
  // With `ownFrameQueue` the frame channel's work waits until the test runs its queue;
  // CameraMuteTest relies on that to stop between taking a frame and writing it.
  explicit SessionControlTest(bool ownFrameQueue = false) : HostFixture(ownFrameQueue) {}

  // The single error text these tests expect whatever went wrong, so the cause has to be told from
  // side effects such as the revision or the SDK's calls.
  const std::string kFailed = "native_video_failed";

  Json started() {
    return command(startLine());
  }
  // Gives null when the reply has no error, so comparing a successful reply with kFailed fails the
  // expectation instead of throwing.
  static Json error(const Json& reply) { return reply.value("error", Json()); }
  // The reply to command `id` among those read so far; null when none came.
  Json replyTo(const std::string& id) {
    // Called for its effect: it takes in what the host has written, so that `replies` is up to
    // date before the search. The first match wins, so a test that looks up a reply by id must not
    // have used that id before.
    lastReply();
    for (const auto& reply : replies) {
      if (reply["id"] == id) return reply;
    }
    return Json();
  }
};

TEST_F(SessionControlTest, StartRunsTheWholeRoadAndAnswersTheSessionMap) {
  const auto reply = started();
  // The whole map is compared, so a field added to or dropped from the reply fails here.
  EXPECT_EQ(reply, (Json{{"id", "s"},
                         {"result",
                          {{"started", true},
                           {"sourceGeometry", {{"width", 1920}, {"height", 1080}}},
                           {"upstreamId", "upstream-7"},
                           {"sdkVersion", "1.1.0"},
                           {"streamSetting", {{"width", 1920}, {"height", 1080}, {"fps", 30}}}}}}));
  EXPECT_EQ(sdk.keys, std::vector<std::string>{"key-1"});
  ASSERT_EQ(sdk.options.size(), 1u);
  EXPECT_EQ(sdk.options[0], (quva::RealtimeConfiguration{quva::RealtimeModel::q2_1, false, true}));
  ASSERT_EQ(sdk.storage->uploads.size(), 1u);
  EXPECT_EQ(sdk.storage->uploads[0].data, "PNG!");
  EXPECT_EQ(sdk.storage->uploads[0].fileName, "reference.png");
  EXPECT_EQ(sdk.storage->uploads[0].contentType, "image/png");
  const auto& manager = *sdk.manager;
  // An exact list, so an extra, missing or moved call fails. The listeners come before
  // "startGeneration" because events may arrive as soon as the generation starts.
  EXPECT_EQ(manager.calls, (std::vector<std::string>{"setRemoteMediaFrameListener", "setStateListener",
                                                     "setLaunchTimingListener", "setDownlinkVideoStatisticsListener",
                                                     "createExternalVideoStream", "setRemoteAudioVolume",
                                                     "startGeneration", "currentState"}));
  EXPECT_EQ(manager.volume, 0.0f);
  ASSERT_EQ(manager.contexts.size(), 1u);
  EXPECT_EQ(manager.contexts[0], quva::RealtimeContext(NativeHost::kPrompt, sdk.storage->url));
  EXPECT_EQ(manager.source->videoFormat().encoderPreference, quva::RealtimeVideoEncoderPreference::maintainFramerate);
  EXPECT_TRUE(host->sourceStarted());

  // The camera reaches the SDK's sink.
  for (int i = 0; i < 5; ++i) {
    clock.advance(34ms);
    testing::runUntilIdle(io);
  }
  EXPECT_GT(manager.sink->frames, 0);

  EXPECT_EQ(command(R"({"id":"x","action":"stop"})")["result"], (Json{{"stopped", true}}));
  // The fake manager stays reachable through `sdk` after the stop, which is what lets the test
  // look at its last call.
  EXPECT_EQ(sdk.manager->calls.back(), "close");
  EXPECT_FALSE(host->hasSession() || host->hasSource() || host->sourceStarted());
}

TEST_F(SessionControlTest, StartRefusesABadPayloadAndMakesNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"other provider", R"({"provider":"other","videoModel":"q2.1","sessionId":"a","generation":1,"temporaryApiKey":"k"})"},
      {"other model", R"({"provider":"quva","videoModel":"q2.2","sessionId":"a","generation":1,"temporaryApiKey":"k"})"},
      {"empty session id", R"({"provider":"quva","videoModel":"q2.1","sessionId":"","generation":1,"temporaryApiKey":"k"})"},
      {"fractional generation", R"({"provider":"quva","videoModel":"q2.1","sessionId":"a","generation":1.5,"temporaryApiKey":"k"})"},
      {"generation as text", R"({"provider":"quva","videoModel":"q2.1","sessionId":"a","generation":"1","temporaryApiKey":"k"})"},
      {"empty key", R"({"provider":"quva","videoModel":"q2.1","sessionId":"a","generation":1,"temporaryApiKey":""})"},
      {"no key", R"({"provider":"quva","videoModel":"q2.1","sessionId":"a","generation":1})"},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(command(std::string(R"({"id":1,"action":"start","payload":)") + payload + "}")), kFailed);
  }
  // No key reached the SDK and the revision is still 0: the payload is checked before the lease is
  // taken, so there is nothing to tear down.
  EXPECT_TRUE(sdk.keys.empty());
  EXPECT_EQ(host->revision(), 0u);
}

// A failure after the lease was taken tears the session down; the reply is the one error.
TEST_F(SessionControlTest, AFailedStartTearsItsSessionDown) {
  // `script` breaks the fake SDK just before the start; it is empty where the command line alone
  // causes the failure.
  struct Case {
    const char* name;
    std::string line;
    std::function<void(testing::FakeSessionSdk&)> script;
  };
  // The cases fail at different depths, from the storage manager through the image, the upload and
  // the source to the generation start, yet they must all end in the same state. 6001 is the first
  // delay past the limit; 6000 is accepted in the next test.
  const std::vector<Case> cases = {
      {"key of spaces: the storage manager refuses it", startLine("", tinyPng(), "   "), {}},
      {"unknown image prefix", startLine("", "data:image/gif;base64,R0lGOA=="), {}},
      {"upload fails", startLine(), [](auto& fake) { fake.storage->failure = quva::QuvaError(quva::QuvaErrorCode::uploadError, "x"); }},
      {"plain http reference", startLine(), [](auto& fake) { fake.storage->url = "http://bucket.example.test/1.png"; }},
      {"delay over 6000 ms", startLine(R"(,"inputDelayMs":6001)"), {}},
      {"negative delay", startLine(R"(,"inputDelayMs":-1)"), {}},
      {"unknown orientation", startLine(R"(,"orientation":"diagonal")"), {}},
      {"generation start fails", startLine(),
       [](auto& fake) { fake.startFailure = quva::QuvaError(quva::QuvaErrorCode::rtcError, "join failed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by the loop, so a failure or a plain http address left by one case
    // would break the next. The reset has to come before the script, which would otherwise be
    // undone.
    sdk.storage = std::make_shared<testing::FakeStorageManager>();
    sdk.startFailure.reset();
    if (c.script) c.script(sdk);
    const auto before = host->revision();
    EXPECT_EQ(error(command(c.line)), kFailed);
    // The first case goes from 0 to 1 with the lease and to 2 with the stop, the next from 2 to 4.
    // A rise of 3 would mean a second stop, a rise of 1 a session left behind.
    EXPECT_EQ(host->revision(), before + 2) << "the start's lease and its own stop";
    EXPECT_EQ(sdk.manager->calls.back(), "close");
    EXPECT_FALSE(host->hasSession() || host->hasSource());
  }
}

TEST_F(SessionControlTest, TheDelayAndOrientationOfTheStartShapeTheSource) {
  // 6000 ms is the longest delay allowed. Portrait swaps the sides of the default 1920 by 1080
  // stream and keeps its 30 frames a second.
  EXPECT_EQ(command(startLine(R"(,"inputDelayMs":6000,"orientation":"portrait")"))["result"]["streamSetting"],
            (Json{{"width", 1080}, {"height", 1920}, {"fps", 30}}));
  command(R"({"id":"x","action":"stop"})");
  // "auto" with a camera that does not exist: landscape (and the start then fails to capture).
  command(startLine(R"(,"cameraId":"nowhere")"));
  EXPECT_EQ(error(replies.back()), kFailed);
  // The source is made before the capture fails, and the fake manager still holds it after the
  // teardown, so its format can be read although the start was refused.
  ASSERT_NE(sdk.manager->source, nullptr);
  EXPECT_EQ(sdk.manager->source->videoFormat().width, 1920);
}

// A portrait camera makes a portrait stream; once it stops delivering, the delay line's stall ends
// the outputs and the host hears "rtc-failed" once, while the session itself waits for "stop".
TEST_F(SessionControlTest, APortraitCameraThatFallsSilentReportsRtcFailedOnce) {
  const auto reply = command(startLine(R"(,"cameraId":"hand-camera")"));
  EXPECT_EQ(reply["result"]["streamSetting"], (Json{{"width", 1080}, {"height", 1920}, {"fps", 30}}));
  EXPECT_EQ(reply["result"]["sourceGeometry"], (Json{{"width", 1080}, {"height", 1920}}));
  // Frames come only when the test delivers them, here three of them 40 ms apart, so that the
  // stream is flowing before it falls silent.
  for (int i = 0; i < 3; ++i) {
    clock.advance(40ms);
    ASSERT_TRUE(cameras.deliver());
    testing::runUntilIdle(io);
  }
  EXPECT_GT(sdk.manager->sink->frames, 0);
  // One second passes in 20 steps without a camera frame. Steps go on after the stall is noticed,
  // which would bring out a report repeated on each tick.
  for (int i = 0; i < 20; ++i) {
    clock.advance(50ms);
    testing::runUntilIdle(io);
  }
  const auto types = reportTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "rtc-failed"), 1);
  EXPECT_EQ(reports.back()["sessionId"], "host-1");
  EXPECT_TRUE(host->hasSession());
}

// The stop cancels the upload: the start answers at once rather than after the store's time limit.
TEST_F(SessionControlTest, AStopDuringTheUploadWinsAndTheStartDoesNotStopAgain) {
  // The closed gate keeps the upload waiting until the test sets it, so the stop is sure to arrive
  // in the middle of the start.
  sdk.storage->gate = testing::closedGate();
  begin(startLine());
  EXPECT_EQ(host->revision(), 1u);
  command(R"({"id":"x","action":"stop"})");
  // A single "close": the stop has torn the session down, and the start, on finding itself
  // cancelled, must leave it alone.
  EXPECT_EQ(sdk.manager->calls, std::vector<std::string>{"close"});
  ASSERT_EQ(replies.size(), 2u) << "the start has answered without its upload";
  EXPECT_EQ(replies[0], (Json{{"id", "x"}, {"result", {{"stopped", true}}}}));
  EXPECT_EQ(replies[1], (Json{{"id", "s"}, {"error", kFailed}}));
  // The store's late answer must wake nothing: the revision stays at 2, one for the lease and one
  // for the stop, and the SDK gets no further call.
  sdk.storage->gate->set(true);
  testing::runUntilIdle(io);
  EXPECT_EQ(host->revision(), 2u);
  EXPECT_EQ(sdk.manager->calls, std::vector<std::string>{"close"});
}

// The end of input cancels the upload too: the start answers, then the session is stopped, and the
// loop ends without the store ever answering.
TEST_F(SessionControlTest, TheEndOfInputCancelsTheStartsUploadBeforeTheFinalStop) {
  sdk.storage->gate = testing::closedGate();
  CommandStream commands;
  auto loop = testing::start(io, runHostLoop(*host, commands));
  // The line's size goes in with the command because the stream counts the bytes it holds; the
  // last check of this test wants that count back at zero.
  commands.push(*json::parse(startLine()), startLine().size());
  testing::runUntilIdle(io);
  // Makes sure that the start has reached its upload; otherwise the end of input would cancel
  // something else and the test would prove nothing.
  ASSERT_EQ(sdk.storage->uploads.size(), 1u);
  commands.finish();
  testing::runUntilIdle(io);
  ASSERT_TRUE(loop->done) << "the loop waits for the store";
  // Brings out an exception that ended the loop, since `done` alone does not say whether it ended
  // well.
  loop->rethrow();
  EXPECT_EQ(lastReply(), (Json{{"id", "s"}, {"error", kFailed}}));
  EXPECT_EQ(sdk.manager->calls, std::vector<std::string>{"close"});
  EXPECT_FALSE(host->hasSession());
  EXPECT_EQ(commands.heldBytes(), 0u);
}

TEST_F(SessionControlTest, StartStopsARunningPreviewFirst) {
  EXPECT_EQ(command(R"({"id":"p","action":"camera-preview-start","payload":{"previewId":"p1"}})")["result"],
            (Json{{"started", true}, {"previewId", "p1"}}));
  EXPECT_EQ(host->revision(), 1u);
  EXPECT_EQ(command(R"({"id":"p2","action":"preview-start","payload":{"previewId":"p2"}})")["error"], kFailed);
  EXPECT_TRUE(started().contains("result"));
  // From 1 to 3: one step for stopping the preview, one for the session's own lease. The refused
  // preview in between took none.
  EXPECT_EQ(host->revision(), 3u);
  EXPECT_EQ(command(R"({"id":"p3","action":"camera-preview-start","payload":{"previewId":"p3"}})")["error"], kFailed);
  EXPECT_EQ(command(R"({"id":"q","action":"preview-stop"})")["result"], (Json{{"stopped", true}}));
  EXPECT_TRUE(host->hasSession()) << "a preview stop leaves a session alone";
}

TEST_F(SessionControlTest, ReferenceSwapsTheImageOfARunningGeneration) {
  EXPECT_EQ(error(command(R"({"id":"r","action":"reference","payload":{"imageData":"data:image/png;base64,UE5HIQ=="}})")),
            kFailed)
      << "no session";
  started();
  // A different address from the one used at the start, so the second context can match only if
  // the new upload's result was passed on.
  sdk.storage->url = "https://bucket.example.test/reference/2.png";
  EXPECT_EQ(command(R"({"id":"r","action":"reference","payload":{"imageData":"data:image/jpeg;base64,/9j/"}})")["result"],
            (Json{{"updated", true}}));
  ASSERT_EQ(sdk.manager->contexts.size(), 2u);
  EXPECT_EQ(sdk.manager->contexts[1], quva::RealtimeContext(NativeHost::kPrompt, sdk.storage->url));
  EXPECT_EQ(sdk.storage->uploads.back().fileName, "reference.jpeg");
  // A refused image fails the command and leaves the session running.
  EXPECT_EQ(error(command(R"({"id":"r","action":"reference","payload":{"imageData":"data:image/png;base64,UE5HIQ"}})")),
            kFailed);
  EXPECT_TRUE(host->sourceStarted());
  // Still the call made for the accepted image: the refused one neither sent another change nor
  // closed the session.
  EXPECT_EQ(sdk.manager->calls.back(), "changeCondition");
}

// Only the newest image is held: a newer reference or a stop ends the older one's upload at once,
// and it answers {"updated": false} before the store does.
TEST_F(SessionControlTest, ANewerReferenceOrAStopMakesAnOlderOneNoUpdate) {
  started();
  sdk.storage->gate = testing::closedGate();
  begin(R"({"id":"old","action":"reference","payload":{"imageData":"data:image/png;base64,UE5HIQ=="}})");
  // Keeps hold of the older upload's gate, then takes the gate off the storage, so that the newer
  // upload runs straight through while the older one still hangs.
  const auto firstGate = sdk.storage->gate;
  sdk.storage->gate.reset();
  command(R"({"id":"new","action":"reference","payload":{"imageData":"data:image/png;base64,UE5HIQ=="}})");
  EXPECT_EQ(replyTo("new"), (Json{{"id", "new"}, {"result", {{"updated", true}}}}));
  EXPECT_EQ(replyTo("old"), (Json{{"id", "old"}, {"result", {{"updated", false}}}})) << "before its store answered";
  // The older upload ends after it was replaced; its result must not reach the SDK, which the
  // count of "changeCondition" further down confirms.
  firstGate->set(true);
  testing::runUntilIdle(io);

  sdk.storage->gate = testing::closedGate();
  begin(R"({"id":"late","action":"reference","payload":{"imageData":"data:image/png;base64,UE5HIQ=="}})");
  command(R"({"id":"x","action":"stop"})");
  EXPECT_EQ(replyTo("late"), (Json{{"id", "late"}, {"result", {{"updated", false}}}}));
  sdk.storage->gate->set(true);
  testing::runUntilIdle(io);
  // Three references were sent to this session and only "new" changed the condition; "old" and
  // "late" were overtaken, even though their uploads finished afterwards.
  EXPECT_EQ(std::count(sdk.manager->calls.begin(), sdk.manager->calls.end(), "changeCondition"), 1);
  // A newer reference that is refused still ends the older one.
  started();
  sdk.storage->gate = testing::closedGate();
  begin(R"({"id":"older","action":"reference","payload":{"imageData":"data:image/png;base64,UE5HIQ=="}})");
  command(R"({"id":"bad","action":"reference","payload":{"imageData":"data:image/gif;base64,R0lGOA=="}})");
  EXPECT_EQ(error(replyTo("bad")), kFailed);
  EXPECT_EQ(replyTo("older"), (Json{{"id", "older"}, {"result", {{"updated", false}}}}));
}

// Every frame header carries the session id, and the frame channel refuses a header of 16 KiB: a
// start whose id would not fit is refused rather than started with frames that never arrive.
TEST_F(SessionControlTest, ASessionIdThatFrameHeadersCannotCarryIsRefused) {
  // The id goes through the JSON writer, so quotes inside it arrive escaped and the command line
  // stays valid.
  const auto startWith = [&](const std::string& id) {
    return command(R"({"id":"s","action":"start","payload":{"provider":"quva","videoModel":"q2.1","sessionId":)" +
                   json::Json(id).dump() + R"(,"generation":3,"temporaryApiKey":"k","imageData":")" + tinyPng() + R"("}})");
  };
  // The limit counts the id as JSON text with its two quotes, so the longest plain id is 2
  // characters shorter than the limit.
  const std::string longest(NativeHost::kMaximumSessionIdText - 2, 's');  // with its quotes
  EXPECT_EQ(error(startWith(longest + "s")), kFailed);
  // A quote is written as two bytes, so half the limit in quotes already fills it, and the two
  // enclosing quotes push it over.
  EXPECT_EQ(error(startWith(std::string(NativeHost::kMaximumSessionIdText / 2, '"'))), kFailed) << "escapes count";
  EXPECT_EQ(error(startWith(std::string(17 * 1024, 's'))), kFailed);
  // The three refusals happened before a lease was taken or a key used, so the accepted start
  // below begins from an untouched host.
  EXPECT_TRUE(sdk.keys.empty());
  EXPECT_EQ(host->revision(), 0u);

  ASSERT_TRUE(startWith(longest).contains("result"));
  platform::MutablePixelBuffer picture(platform::PixelFormat::bgra, 64, 36);
  sdk.manager->frameListener(quva::RealtimeMediaFrame{
      "remote", false, quva::RealtimeVideoFrame(std::move(picture).freeze(), platform::MediaTime(), platform::MediaTime())});
  testing::runUntilIdle(io);
  const auto written = framesPipe.readAvailable();
  // Parses just the first packet; it may be of either kind, as both carry the session id in their
  // header.
  const auto packet = testing::parsePacket(std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
  ASSERT_TRUE(packet) << "the longest id still reaches descriptor 3";  // a camera copy or the generated frame
  EXPECT_EQ(packet->header["sessionId"], longest);
}

// A change of condition sent while the start still runs would supersede the start inside the SDK:
// the image is uploaded at once, the SDK hears of it only after the start has answered.
TEST_F(SessionControlTest, AReferenceDuringTheStartWaitsForItsAnswer) {
  for (const bool startSucceeds : {true, false}) {
    SCOPED_TRACE(startSucceeds ? "start succeeds" : "start fails");
    sdk.storage = std::make_shared<testing::FakeStorageManager>();
    // Holds the SDK's "startGeneration" open, so the start has done its own upload but cannot
    // answer yet.
    sdk.startGate = testing::closedGate();
    begin(startLine());
    ASSERT_EQ(sdk.manager->calls.back(), "startGeneration");
    begin(R"({"id":"r","action":"reference","payload":{"imageData":"data:image/png;base64,UE5HIQ=="}})");
    EXPECT_EQ(sdk.storage->uploads.size(), 2u) << "uploaded at once";
    EXPECT_EQ(sdk.manager->calls.back(), "startGeneration") << "but not sent";
    // The manager has been made by now, so the failure is set on it directly, and before the gate
    // opens, because the waiting start goes on from there.
    if (!startSucceeds) sdk.manager->startFailure = quva::QuvaError(quva::QuvaErrorCode::timeout, "no first frame");
    sdk.manager->startGate->set(true);
    testing::runUntilIdle(io);
    lastReply();
    ASSERT_GE(replies.size(), 2u);
    // The last two replies in the order they were written: the start has to answer first, the
    // waiting reference after it.
    const auto& startReply = replies[replies.size() - 2];
    const auto& referenceReply = replies.back();
    EXPECT_EQ(startReply["id"], "s");
    EXPECT_EQ(startReply.contains("result"), startSucceeds);
    // When the start fails, the reference is answered with "updated": false rather than an error,
    // since its image was fine and only the session is gone.
    EXPECT_EQ(referenceReply, (Json{{"id", "r"}, {"result", {{"updated", startSucceeds}}}}));
    EXPECT_EQ(sdk.manager->calls.back(), startSucceeds ? "changeCondition" : "close");
    command(R"({"id":"x","action":"stop"})");
  }
}

TEST_F(SessionControlTest, ListenersTurnSessionEventsIntoReports) {
  started();
  auto& manager = *sdk.manager;
  // The missing fourth value has to show up as null in "firstFrameMs", not be left out. The third
  // value, 5, has no place in the report.
  manager.timingListener(quva::RealtimeLaunchTiming{120, 340, 5, std::nullopt, 900});
  quva::DownlinkVideoStatistics statistics;
  statistics.width = 1728;
  statistics.height = 972;
  statistics.decodeFrameRate = 30;
  statistics.endToEndDelayMs = 80;
  manager.downlinkListener(statistics);
  // Statistics that are absent make no report, which is why just two reports are expected below.
  manager.downlinkListener(std::nullopt);
  lastReply();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (Json{{"event", "report"}, {"type", "native-timing"}, {"sessionId", "host-1"}, {"generation", 3},
                              {"sessionMs", 120}, {"rtcJoinMs", 340}, {"firstFrameMs", nullptr}, {"totalMs", 900}}));
  EXPECT_EQ(reports[1], (Json{{"event", "report"}, {"type", "native-statistics"}, {"sessionId", "host-1"},
                              {"generation", 3}, {"width", 1728}, {"height", 972}, {"decodeFps", 30},
                              {"bitrateKbps", nullptr}, {"rtcDelayMs", 80}}));

  // Generated frames reach the output state under the session's lease.
  platform::MutablePixelBuffer picture(platform::PixelFormat::bgra, 64, 36);
  manager.frameListener(quva::RealtimeMediaFrame{
      "remote", false, quva::RealtimeVideoFrame(std::move(picture).freeze(), platform::MediaTime(), platform::MediaTime())});
  EXPECT_EQ(mediaOutput->frameID(), 1);

  // A state without a failure is not news; a failure ends the outputs and is reported once.
  manager.stateListener(manager.state);
  // The connection state itself says ready; the failure in the reason is what ends the outputs.
  manager.stateListener({quva::RealtimeConnectionState::ready, std::nullopt, std::nullopt,
                         quva::RealtimeReason::failure(quva::QuvaError(quva::QuvaErrorCode::sessionError, "inactive"))});
  EXPECT_EQ(reportTypes().back(), "rtc-failed");
  EXPECT_EQ(reports.back()["sessionId"], "host-1");
  // The session has failed already: a further failure of it is not reported again.
  const auto afterFailure = reportTypes().size();
  manager.stateListener({quva::RealtimeConnectionState::idle, std::nullopt, std::nullopt,
                         quva::RealtimeReason::failure(quva::QuvaError(quva::QuvaErrorCode::rtcError, "closed"))});
  EXPECT_EQ(reportTypes().size(), afterFailure);
  // The frame comes from the failed session, so the frame count must stay at 1.
  manager.frameListener(quva::RealtimeMediaFrame{
      "remote", false,
      quva::RealtimeVideoFrame(platform::MutablePixelBuffer(platform::PixelFormat::bgra, 64, 36).freeze(),
                               platform::MediaTime(), platform::MediaTime())});
  EXPECT_EQ(mediaOutput->frameID(), 1) << "the outputs ended";

  // The listener of a stopped session changes nothing.
  command(R"({"id":"x","action":"stop"})");
  const auto count = reportTypes().size();
  // The listener is still held by the fake and can be called after the stop, as a late callback
  // from the SDK would be. It belongs to an ended lease and so must report nothing.
  manager.stateListener({quva::RealtimeConnectionState::idle, std::nullopt, std::nullopt,
                         quva::RealtimeReason::failure(quva::QuvaError(quva::QuvaErrorCode::rtcError, "late"))});
  EXPECT_EQ(reportTypes().size(), count);
}

TEST_F(SessionControlTest, CameraMuteAndInputDelayNeedTheirSession) {
  const std::string mute = R"({"id":"m","action":"camera-mute","payload":{"muted":true}})";
  EXPECT_EQ(error(command(mute)), kFailed);
  // Leaves the start waiting in its upload: a lease exists, but the source has not started, and
  // muting needs the latter.
  sdk.storage->gate = testing::closedGate();
  begin(startLine());
  EXPECT_EQ(error(command(mute)), kFailed) << "the start has not answered";
  sdk.storage->gate->set(true);
  testing::runUntilIdle(io);
  ASSERT_TRUE(host->sourceStarted());
  EXPECT_EQ(error(command(R"({"id":"m","action":"camera-mute","payload":{"muted":"yes"}})")), kFailed);
  EXPECT_EQ(command(mute)["result"], (Json{{"cameraMuted", true}}));

  struct Case {
    const char* line;
    bool accepted;
  };
  // 4294967296000 is 1000 times 2^32: cut to 32 bits it would become 0 and pass as a valid delay,
  // so the range has to be checked on the full number. The adaptive action also names its session
  // and generation, and both must match the running "host-1" and 3.
  const std::vector<Case> delays = {
      {R"({"id":"d","action":"input-delay","payload":{"delayMs":6000}})", true},
      {R"({"id":"d","action":"input-delay","payload":{"delayMs":6001}})", false},
      {R"({"id":"d","action":"input-delay","payload":{"delayMs":-1}})", false},
      {R"({"id":"d","action":"input-delay","payload":{"delayMs":"10"}})", false},
      {R"({"id":"d","action":"input-delay","payload":{"delayMs":4294967296000}})", false},
      {R"({"id":"d","action":"input-delay","payload":{"delayMs":300,"adaptive":true}})", true},
      {R"({"id":"d","action":"input-delay-adaptive","payload":{"videoSessionId":"host-1","generation":3,"delayMs":400}})", true},
      {R"({"id":"d","action":"input-delay-adaptive","payload":{"videoSessionId":"host-1","generation":4,"delayMs":400}})", false},
      {R"({"id":"d","action":"input-delay-adaptive","payload":{"videoSessionId":"other","generation":3,"delayMs":400}})", false},
  };
  for (const auto& c : delays) {
    SCOPED_TRACE(c.line);
    const auto reply = command(c.line);
    EXPECT_EQ(reply.contains("result"), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(reply["result"].contains("targetDelayMs"));
    }
  }
  EXPECT_EQ(replies.back()["id"], "d");
  command(R"({"id":"x","action":"stop"})");
  // The same command was accepted while the session ran, so the refusal comes from the stop.
  EXPECT_EQ(error(command(R"({"id":"d","action":"input-delay","payload":{"delayMs":10}})")), kFailed);
}

// The frame channel's queue runs only when the test says so: a frame it has taken is still to be
// written when the mute comes.
class CameraMuteTest : public SessionControlTest {
 protected:
  // Asks for the separate frame queue, so nothing reaches descriptor 3 until a test runs
  // `framesQueue`.
  CameraMuteTest() : SessionControlTest(true) {}

  static quva::RealtimeMediaFrame generated() {
    return quva::RealtimeMediaFrame{
        "remote", false,
        quva::RealtimeVideoFrame(platform::MutablePixelBuffer(platform::PixelFormat::nv12VideoRange, 64, 36).freeze(),
                                 platform::MediaTime(), platform::MediaTime())};
  }

  // The "remote" packets written to descriptor 3 since the last call.
  std::vector<Json> remotePackets() {
    const std::string bytes = framesPipe.readAvailable();
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::vector<Json> headers;
    while (auto packet = testing::parsePacket(rest)) {
      // Steps over the whole packet: two 4-byte lengths, the header and the pixels. With a
      // 300-byte header and 9,216 bytes of pixels the next packet begins 9,524 bytes further on.
      rest = rest.subspan(8 + packet->headerLength + packet->pixelBytes);
      if (packet->header.value("kind", "") == "remote") headers.push_back(packet->header);
    }
    // Parsing stops at the first piece that is not a whole packet, so leftover bytes mean one was
    // cut short.
    EXPECT_TRUE(rest.empty()) << "a cut packet";
    return headers;
  }
};

// "camera-mute" is answered only once the frame channel holds nothing of the camera any more: a
// generated frame it took before the mute is written or dropped first, never after the answer, so
// that from the answer on the host reads only the privacy frame.
TEST_F(CameraMuteTest, TheAnswerWaitsUntilTheChannelHoldsNothingOfTheCamera) {
  started();
  testing::runUntilIdle(framesQueue);
  // Reads and discards what the start has produced, so that later calls return only newer packets.
  remotePackets();
  sdk.manager->frameListener(generated());  // taken by the channel, not yet written
  begin(R"({"id":"m","action":"camera-mute","payload":{"muted":true}})");
  EXPECT_EQ(lastReply()["id"], "s") << "answered while the channel still held a frame of the camera";

  // The order matters: writing the held frame empties the channel, and only then is there work on
  // `io` that lets the mute command answer.
  testing::runUntilIdle(framesQueue);
  testing::runUntilIdle(io);
  EXPECT_EQ(lastReply(), (Json{{"id", "m"}, {"result", {{"cameraMuted", true}}}}));
  sdk.manager->frameListener(generated());
  testing::runUntilIdle(framesQueue);
  const auto after = remotePackets();
  // Without a packet the loop below would pass having checked nothing.
  ASSERT_FALSE(after.empty());
  for (const auto& header : after) EXPECT_TRUE(header.at("cameraMuted").get<bool>()) << header.dump();

  // Unmuting has nothing to wait for.
  EXPECT_EQ(command(R"({"id":"u","action":"camera-mute","payload":{"muted":false}})")["result"],
            (Json{{"cameraMuted", false}}));
}

TEST_F(SessionControlTest, OutputConfigureAppliesTheSwitchesAndFailsWithoutAVirtualCamera) {
  EXPECT_EQ(command(R"({"id":"o","action":"output-configure"})")["result"], (Json{{"configured", true}}));
  // A refused configuration must also leave the switch off, or later frames would be sent to a
  // camera that is not there.
  EXPECT_EQ(error(command(R"({"id":"o","action":"output-configure","payload":{"systemCameraEnabled":true}})")), kFailed);
  EXPECT_FALSE(mediaOutput->cameraEnabled());
}

}  // namespace
}  // namespace orvina::video
