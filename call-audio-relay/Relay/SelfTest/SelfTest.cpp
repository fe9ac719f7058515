#include "Relay/SelfTest/SelfTest.h"

#include "Relay/Audio/FloatRing.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Audio/SampleResampler.h"
#include "Relay/Calls/LineAudioProcess.h"
#include "Relay/Capture/ProcessTap.h"
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"
#include "Relay/Routing/Hardware.h"
#include "Relay/Status/VirtualRouteProbe.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvina::relay {

namespace {

void expect(bool condition, const char* name) {
  if (!condition) throw BridgeFailure(std::string(codes::selfTestFailedPrefix) + name);
}

const AudioDevice blackHoleDuplex{1, "BlackHole2ch_UID", "BlackHole 2ch", 2, 2, transport::virtualDevice};
const AudioDevice builtInMicrophone{2, "BuiltInMic", "MacBook Microphone", 1, 0, transport::builtIn};
const AudioDevice ownVirtualDevice{5, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2, transport::virtualDevice};
const AudioDevice blackHoleOutputOnly{3, "BlackHole-output", "BlackHole", 0, 2, transport::virtualDevice};
const AudioDevice vbCableInputOnly{4, "VB-Cable-input", "VB-Cable", 2, 0, transport::virtualDevice};

bool streamingResamplingAgrees() {
  std::vector<float> input(44100);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.02 * static_cast<double>(i)));
  SampleResampler whole(44100, 16000);
  SampleResampler pieces(44100, 16000);
  const auto expected = whole.process(input);
  std::vector<float> streamed;
  for (std::size_t offset = 0; offset < input.size(); offset += 127) {
    const auto piece = pieces.process(std::span<const float>(input).subspan(offset, std::min<std::size_t>(127, input.size() - offset)));
    streamed.insert(streamed.end(), piece.begin(), piece.end());
  }
  if (expected.size() != streamed.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!(std::fabs(expected[i] - streamed[i]) < 0.001f)) return false;
  }
  return true;
}

std::vector<float> tone(double amplitude) {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(static_cast<double>(i) * 6264.335751258048 / 16000));
  }
  return samples;
}

}  // namespace

void runSelfTest(ProtocolOutput& output, const std::function<bool()>& tapIsolation) {
  {
    const auto route = hardware::virtualRoute({blackHoleDuplex, builtInMicrophone});
    expect(route && route->render.uid == "BlackHole2ch_UID", "duplex_route");
  }
  {
    const auto route = hardware::virtualRoute({blackHoleDuplex, ownVirtualDevice});
    expect(route && route->provider == "Orvina", "orvina_preferred_over_external_cable");
  }
  expect(hardware::physical({ownVirtualDevice, builtInMicrophone}, true, "", 0).id == 2,
         "orvina_never_physical_microphone");
  expect(hardware::physical({blackHoleDuplex, builtInMicrophone}, true, "", 0).id == 2, "physical_excludes_virtual");
  expect(!hardware::virtualRoute({blackHoleOutputOnly, vbCableInputOnly}), "never_pair_unrelated_devices");
  {
    const std::vector<float> samples{-1.0f, 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
    const auto decoded = pcm::decode(pcm::encode(samples));
    expect(decoded.size() == 4 && decoded[0] == -1.0f && decoded[1] == 0.0f && decoded[2] > 0.99f && decoded[3] == 0.0f,
           "pcm16");
  }
  expect(streamingResamplingAgrees(), "streaming_resampling");
  {
    FloatRing ring(3);
    ring.append(std::vector<float>{1, 2, 3, 4});
    expect(ring.drain() == std::vector<float>{2, 3, 4}, "bounded_ring");
  }
  {
    FloatRing ring(8);
    std::vector<float> interleaved{1.0f, -1.0f, 0.5f, 0.5f};
    AudioBuffer buffer{2, 16, interleaved.data()};
    ring.capture(AudioBufferList(&buffer, 1));
    ring.render(AudioBufferList(&buffer, 1));
    expect(interleaved == std::vector<float>{0.0f, 0.0f, 0.5f, 0.5f}, "hal_stereo_mono_routing");
  }
  expect(probeMatches(tone(0.05), 16000, 997), "probe_matches_tone");
  expect(!probeMatches(std::vector<float>(16000, 0.05f), 16000, 997), "probe_rejects_unrelated_signal");
  {
    const TapDescription description = ProcessTap::describe({123});
    expect(description.isPrivate && !description.isExclusive &&
               description.processes == std::vector<AudioObjectId>{123} && (!tapIsolation || tapIsolation()),
           "process_isolation");
  }
  expect(LineAudioProcess::confirmedCalls({{1, 101, 100, true, false}, {2, 102, 100, false, true}}) ==
             std::vector<std::int32_t>{100},
         "line_child_process_call");
  expect(LineAudioProcess::confirmedCalls({{1, 101, 100, true, false}, {3, 201, 200, false, true}}).empty(),
         "line_account_call_isolation");
  output.send(json::Json{{"type", "self-test"}, {"success", true}, {"checks", 14}});
}

}  // namespace orvina::relay
