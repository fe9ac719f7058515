// The SDK client: key trimming, endpoints per environment, the logger state each client sets, the
// storage manager's key check, the test seam, the production runtime, and the client's storage
// manager over real HTTPS to the service emulator.

#include "QuvaSDK/Core/QuvaClient.h"
#include "QuvaSDK/Service/Network/ApiService.h"

#include "QuvaEmulator/QuvaEmulator.h"
#include "Support/AsyncTestSupport.h"
#include "Support/EncodedMedia.h"
#include "Support/LoopbackHttpsFixture.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"
#include "Support/TestFolders.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Http/CurlHttpTransport.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::Settings;
using quva::testing::ScopedLogCapture;

// The three addresses differ, so a service built on the wrong endpoint shows up as a mismatch.
// China has one address, which its client and its realtime services share.
constexpr const char* kChina = "https://china.test/open/api/v1";
constexpr const char* kGlobal = "https://global.test/open/api/v1";
constexpr const char* kGlobalRealtime = "https://realtime.global.test/open/api/v1";

// Builds the settings from a fixed map instead of the process environment, so variables set on the
// machine cannot change a result. A name missing from the map reads as unset (nullopt), not as an
// empty string.
Settings endpointSettings() {
  const std::map<std::string, std::string> values = {{"QUVA_API_BASE_URL_CHINA", kChina},
                                                     {"QUVA_API_BASE_URL_GLOBAL", kGlobal},
                                                     {"QUVA_API_BASE_URL_GLOBAL_REALTIME", kGlobalRealtime}};
  // The lookup borrows the local map by reference, so it must not be called after this function
  // returns.
  return Settings::fromEnvironment([&](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  });
}

// A runtime that touches nothing outside the test: no transfer is ever started through it.
class ClientTest : public ::testing::Test {
 protected:
  // Both executors are the fixture's io_context and the manual clock doubles as the sleeper: work
  // posted there waits until a test drives io, and time stands still until a test advances it. The
  // runtime holds plain pointers to the clock, so clients must not outlive the fixture.
  QuvaRuntime runtime() {
    QuvaRuntime made;
    made.mainExecutor = io.get_executor();
    made.sdkExecutor = io.get_executor();
    made.clock = &clock;
    made.sleeper = &clock;
    made.urlSession = std::make_shared<orvina::platform::CurlHttpTransport>();
    made.qualityHistory = std::make_shared<orvina::platform::InMemoryKeyValueStore>();
    made.settings = endpointSettings();
    return made;
  }

  // Each call builds a fresh runtime: two clients share io and the clock, but not the transport or
  // the quality history. Constructing a client also overwrites the shared logger state, so the
  // order in which a test makes its clients matters.
  std::unique_ptr<QuvaClient> client(std::string_view key, QuvaEnvironment environment,
                                     QuvaLoggerOption options = QuvaLoggerOption::all) {
    return std::make_unique<QuvaClient>(QuvaConfiguration(key, environment, options), runtime());
  }

  // The returned reference borrows from the service. In
  // real(made->makeRealtimeApiService()).apiKey() the temporary pointer lives to the end of the
  // full expression, which is long enough for the read; a reference stored beyond that would
  // dangle.
  static const ApiService& real(const std::shared_ptr<ApiServicing>& service) {
    const auto* api = dynamic_cast<const ApiService*>(service.get());
    EXPECT_NE(api, nullptr);
    return *api;
  }

  // Declared first, so it is destroyed last and still stands while io and the clock are torn down.
  ScopedLogCapture capture;
  boost::asio::io_context io;
  orvina::platform::ManualClock clock;
};

TEST_F(ClientTest, KeysAreStoredTrimmedAndAnEmptyKeyRefusesOnlyTheStorageManager) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // Trimming works on both ends only: " k\n" becomes "k", while "a b" keeps its inner space.
  // U+3000 and U+2028 take several bytes in UTF-8, so a trim that looked at single ASCII
  // characters would leave them in place. The two blank keys end up empty and take the refusal
  // branch below.
  const Case cases[] = {{" k\n", "k"}, {"   ", ""}, {"\t\r\n", ""}, {"\u3000key\u2028", "key"}, {"a b", "a b"}};
  for (const auto& c : cases) {
    const auto made = client(c.given, QuvaEnvironment::china);
    // c refers to an element of the array, so the pointer difference is the case's index; it names
    // a failing row more clearly than a key made of whitespace would.
    EXPECT_TRUE(made->configuration().apiKey() == c.stored) << "case " << &c - cases;
    EXPECT_TRUE(real(made->apiService()).apiKey() == c.stored) << "case " << &c - cases;
    EXPECT_TRUE(real(made->makeRealtimeApiService()).apiKey() == c.stored) << "case " << &c - cases;
    const RealtimeConfiguration options{RealtimeModel::q2_1, false, true};
    // This has to succeed for the blank keys too, because making a realtime manager does not check
    // the key.
    const auto manager = made->createRealtimeManager(options);
    ASSERT_NE(manager, nullptr) << "case " << &c - cases;
    EXPECT_EQ(manager->options(), options);
    if (std::string_view(c.stored).empty()) {
      // The storage manager's refusal and validate() must agree on both code and message, so the
      // two are checked against the same expectation.
      testing::expectQuvaError([&] { made->createStorageManager(); }, QuvaErrorCode::invalidAPIKey,
                               "API key cannot be empty");
      testing::expectQuvaError([&] { made->configuration().validate(); }, QuvaErrorCode::invalidAPIKey,
                               "API key cannot be empty");
    } else {
      EXPECT_NE(made->createStorageManager(), nullptr);
      EXPECT_NO_THROW(made->configuration().validate());
    }
  }
}

TEST_F(ClientTest, ConfigurationsCompareEveryField) {
  // The key is given with spaces, so the first comparison also shows that equality sees the
  // trimmed key. Each line after that changes a single field, and leaving that field out of the
  // comparison would fail exactly that line.
  const QuvaConfiguration base(" k ", QuvaEnvironment::global, QuvaLoggerOption::business);
  EXPECT_TRUE(base == QuvaConfiguration("k", QuvaEnvironment::global, QuvaLoggerOption::business));
  EXPECT_FALSE(base == QuvaConfiguration("k2", QuvaEnvironment::global, QuvaLoggerOption::business));
  EXPECT_FALSE(base == QuvaConfiguration("k", QuvaEnvironment::china, QuvaLoggerOption::business));
  EXPECT_FALSE(base == QuvaConfiguration("k", QuvaEnvironment::global, QuvaLoggerOption::all));
}

TEST_F(ClientTest, EachEnvironmentPutsItsServicesOnItsEndpoints) {
  struct Case {
    QuvaEnvironment environment;
    const char* client;
    const char* realtime;
  };
  // China's row repeats one address, so only the global row can tell whether realtime services
  // really use the realtime endpoint.
  const Case cases[] = {{QuvaEnvironment::china, kChina, kChina}, {QuvaEnvironment::global, kGlobal, kGlobalRealtime}};
  for (const auto& c : cases) {
    const auto made = client("k", c.environment);
    EXPECT_EQ(real(made->apiService()).baseURL(), c.client) << rawValue(c.environment);
    EXPECT_EQ(real(made->apiService()).timeoutInterval(), 15s);
    // Both services are held at the same time. If the first were released before the second was
    // made, its address could be reused and two separate services would compare equal.
    const auto first = made->makeRealtimeApiService();
    const auto second = made->makeRealtimeApiService();
    EXPECT_EQ(real(first).baseURL(), c.realtime) << rawValue(c.environment);
    EXPECT_EQ(real(first).timeoutInterval(), 15s);
    EXPECT_NE(first, second) << "every realtime manager gets a service of its own";
    EXPECT_NE(first, made->apiService());
  }
}

TEST_F(ClientTest, EnvironmentsReadOnlyTheirExactWireValues) {
  EXPECT_EQ(quvaEnvironmentFromRawValue("china"), QuvaEnvironment::china);
  EXPECT_EQ(quvaEnvironmentFromRawValue("global"), QuvaEnvironment::global);
  // Matching is case-sensitive and does not trim, unlike the API key: " china" is refused although
  // a key with the same leading space would be accepted.
  for (const char* text : {"China", "GLOBAL", " china", ""}) EXPECT_EQ(quvaEnvironmentFromRawValue(text), std::nullopt) << text;
  // Pins the order of the array as well as the names, for code that indexes or lists the
  // environments.
  EXPECT_EQ(rawValue(kAllQuvaEnvironments[0]), "china");
  EXPECT_EQ(rawValue(kAllQuvaEnvironments[1]), "global");
}

TEST_F(ClientTest, TheLatestClientDecidesTheLoggerStateForEveryLogger) {
  // Made before this test's clients, so what it prints depends on the shared state at the moment
  // of writing, not on the state when the logger was constructed.
  const QuvaLogger earlier("Realtime");
  const auto writeOne = [&] { earlier.write(QuvaLogger::Level::error, [] { return std::string("probe"); }, QuvaLoggerOption::business); };

  // The two clients ask for different options. The state must then hold exactly the second one's,
  // not a union of both and not the first one's.
  const auto china = client("k", QuvaEnvironment::china, QuvaLoggerOption::performance);
  auto global = client("k", QuvaEnvironment::global, QuvaLoggerOption::business);
  EXPECT_EQ(QuvaLoggerState::shared().environment(), QuvaEnvironment::global);
  EXPECT_EQ(QuvaLoggerState::shared().options(), QuvaLoggerOption::business);
  writeOne();
  EXPECT_EQ(capture.sink->texts(), std::vector<std::string>{"[Quva][Realtime] probe"});

  // The sink still holds the first probe, so a count that stays at one means the second probe was
  // dropped.
  const auto silent = client("k", QuvaEnvironment::china, QuvaLoggerOption{});
  writeOne();
  EXPECT_EQ(capture.sink->texts().size(), 1u) << "empty options switch logging off for loggers made earlier";

  // This client is no longer the latest. Its destruction must neither bring its own business
  // options back nor reset the state, which still belongs to the silent client.
  global.reset();
  EXPECT_TRUE(QuvaLoggerState::shared().options().isEmpty()) << "destroying a client leaves the state alone";
}

TEST_F(ClientTest, EmptyLoggerOptionsSilenceARealtimeManagerMadeEarlier) {
  const auto logging = client("k", QuvaEnvironment::global);
  const auto manager = logging->createRealtimeManager({RealtimeModel::q2_1, false, true});
  // A camera switch without a camera is refused and written as a "Realtime Service Error" record.
  const auto refuse = [&] {
    auto outcome = orvina::testing::start(io, manager->switchCamera("camera-2"));
    orvina::testing::runUntilIdle(io);
    EXPECT_TRUE(outcome->done && outcome->error);
  };
  // The first refusal sets the baseline. Without the check that it wrote something, the later
  // comparison would also pass if refusals were not logged at all.
  refuse();
  const auto written = capture.sink->texts().size();
  EXPECT_GT(written, 0u);

  // The manager still belongs to the first client, which stays alive; just the shared state has
  // changed between the two refusals.
  const auto silent = client("k", QuvaEnvironment::china, QuvaLoggerOption{});
  refuse();
  EXPECT_EQ(capture.sink->texts().size(), written);
}

// A service that records nothing; only its identity matters here.
class StandInApiService final : public ApiServicing {
 public:
  // The co_return makes this a coroutine, so calling it yields an awaitable that finishes without
  // a request and without using the payload reader.
  boost::asio::awaitable<void> send(ApiMethod, std::string, std::optional<std::string>, PayloadReader) override {
    co_return;
  }
};

TEST_F(ClientTest, AGivenApiServiceServesTheClientAndEveryRealtimeManager) {
  const auto given = std::make_shared<StandInApiService>();
  // The third argument takes the place of the services the client would build. The realtime
  // factory then hands out this same object on each call, whereas a client without it makes a new
  // one every time.
  QuvaClient made(QuvaConfiguration("k", QuvaEnvironment::global, QuvaLoggerOption::performance), runtime(), given);
  EXPECT_EQ(made.apiService(), given);
  EXPECT_EQ(made.makeRealtimeApiService(), given);
  EXPECT_EQ(made.makeRealtimeApiService(), given);
  EXPECT_NE(made.createStorageManager(), nullptr);
  // The logger state is set on this construction path too, not only when the client builds its own
  // services.
  EXPECT_EQ(QuvaLoggerState::shared().options(), QuvaLoggerOption::performance);
}

TEST_F(ClientTest, MediaServicesFollowTheirModel) {
  const auto made = client("k", QuvaEnvironment::china);
  const auto media = made->createMediaService(RealtimeModel::q2_1);
  EXPECT_EQ(media->model(), RealtimeModel::q2_1);
  // The first service is still held in media while the second is made, so the inequality proves
  // two live objects rather than two addresses.
  EXPECT_NE(media, made->createMediaService(RealtimeModel::q2_1));
}

TEST(QuvaRuntimeTest, ProductionRunsOnTheMainContextWithRemoteMediaApartAndSharesOneTransport) {
  // The last check looks for a key in the written file, so it needs a folder where no earlier run
  // has left one.
  const auto folder = orvina::testing::freshTestFolder("quva-runtime");
  auto settings = endpointSettings();
  settings.userDefaultsFile = folder / "defaults.json";
  boost::asio::io_context main;

  // Two runtimes from the same context and settings: comparing their transport pointers below
  // shows that production reuses one transport instead of opening one per runtime.
  const auto first = QuvaRuntime::production(main, settings);
  const auto second = QuvaRuntime::production(main, settings);
  EXPECT_TRUE(first.mainExecutor == boost::asio::any_io_executor(main.get_executor()));
  EXPECT_TRUE(first.sdkExecutor == boost::asio::any_io_executor(main.get_executor()));
  EXPECT_EQ(first.clock, &orvina::platform::SystemClock::shared());
  EXPECT_EQ(first.sleeper, &orvina::platform::AsioSleeper::shared());
  EXPECT_EQ(first.urlSession, second.urlSession);
  EXPECT_EQ(first.settings.chinaApiBaseUrl, kChina);

  // Remote media runs on a thread of its own: it needs no turn of the main context, which here
  // never runs.
  ASSERT_TRUE(first.remoteMediaExecutor);
  EXPECT_FALSE(first.remoteMediaExecutor == boost::asio::any_io_executor(main.get_executor()));
  std::promise<std::thread::id> ranOn;
  boost::asio::post(first.remoteMediaExecutor, [&] { ranOn.set_value(std::this_thread::get_id()); });
  // get() blocks until the posted task has run, which also keeps the promise alive for it. If the
  // executor needed a turn of the main context, this line would hang rather than fail, because
  // nothing here runs that context.
  EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());

  ASSERT_TRUE(first.qualityHistory->set("probe", 7));
  // The file is written behind, on the store's own thread.
  auto* const file = dynamic_cast<orvina::platform::FileKeyValueStore*>(first.qualityHistory.get());
  ASSERT_NE(file, nullptr);
  // Reading the file before the flush would race with the writing thread. The flush belongs to the
  // file store and is reached through the cast above.
  file->flush();
  std::ifstream written(settings.userDefaultsFile);
  // Looks for the quoted key alone, so the test does not depend on how the file is laid out.
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(written), {}).find("\"probe\""), std::string::npos);
}

// The client as the video host builds it, against the emulator: its storage manager uploads over
// HTTPS, and a refused key reaches neither the error nor any log line.
class ClientEmulatorTest : public orvina::testing::LoopbackHttpsTest {
 protected:
  // Static and given the clock as an argument because it runs in a member initialiser, while the
  // fixture is still being built. Just one key is accepted, so any other key is refused by the
  // emulator.
  static orvina::emulator::EmulatorConfig config(orvina::platform::ManualClock& clock) {
    orvina::emulator::EmulatorConfig made;
    made.apiKeys = {"client-test-key"};
    made.clock = &clock;
    return made;
  }

  QuvaRuntime runtime() {
    QuvaRuntime made;
    made.mainExecutor = io.get_executor();
    made.sdkExecutor = io.get_executor();
    made.clock = &clock;
    made.sleeper = &clock;
    orvina::platform::CurlHttpTransportOptions options;
    // Lets the transport verify the certificate that the loopback server presents.
    options.extraCaFile = emulator.authorityFile();
    made.urlSession = std::make_shared<orvina::platform::CurlHttpTransport>(options);
    made.qualityHistory = std::make_shared<orvina::platform::InMemoryKeyValueStore>();
    // Only the china address is filled in, so clients in this fixture have to use the china
    // environment.
    made.settings.chinaApiBaseUrl = emulator.apiBaseUrl();
    return made;
  }

  // Runs until the operation is done rather than until io is idle: the transfer waits on real
  // sockets, and a quiet context does not mean it has ended. Errors stay in the outcome, so the
  // caller chooses between rethrowing and inspecting them.
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(io, std::move(operation));
    runUntilDone(outcome);
    return outcome;
  }

  ScopedLogCapture capture;
  // Must stay above the emulator, whose configuration keeps a pointer to it: members are built
  // from top to bottom and destroyed in reverse.
  orvina::platform::ManualClock clock;
  orvina::emulator::QuvaEmulator emulator{config(clock)};
};

TEST_F(ClientEmulatorTest, TheClientsStorageManagerUploadsToTheEnvironmentsService) {
  // The emulator knows the key without the space and the newline, so the upload can succeed only
  // if the trimmed key is what gets sent.
  QuvaClient made(QuvaConfiguration(" client-test-key\n", QuvaEnvironment::china, QuvaLoggerOption::all), runtime());
  const auto bytes = orvina::testing::encodedImage(orvina::testing::ImageKind::png, 32, 24);
  // The storage manager is a temporary that lives to the end of this expression. run() finishes
  // the upload within it; storing the awaitable first and running it in a later statement would
  // leave the upload without its manager.
  const auto outcome = run(made.createStorageManager()->uploadImage(bytes, "reference.png", "image/png"));
  // Comes before the value is read, so a failed upload reports its own error instead of a missing
  // value.
  outcome->rethrow();
  EXPECT_TRUE(outcome->value->url.starts_with("https://127.0.0.1:")) << outcome->value->url;
  EXPECT_EQ(emulator.store().objectBytes(outcome->value->url), bytes);
}

TEST_F(ClientEmulatorTest, ARefusedKeyAppearsInNoErrorAndNoLogLine) {
  // Long and unlike any normal log text, so a match can only come from the key itself. It has no
  // outer whitespace, so trimming leaves it as it is and the search looks for the very string that
  // was sent.
  const std::string secret = "secret-not-on-the-emulator";
  QuvaClient made(QuvaConfiguration(secret, QuvaEnvironment::china, QuvaLoggerOption::all), runtime());
  const auto bytes = orvina::testing::encodedImage(orvina::testing::ImageKind::png, 8, 8);
  const auto outcome = run(made.createStorageManager()->uploadImage(bytes, "reference.png", "image/png"));
  const QuvaError error = testing::quvaErrorOf(outcome->error);
  EXPECT_EQ(error.message().find(secret), std::string::npos) << error.message();
  // Keeps the loop below from passing merely because there were no lines to search.
  EXPECT_FALSE(capture.sink->texts().empty()) << "the failure is logged";
  for (const auto& line : capture.sink->texts()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace quva
