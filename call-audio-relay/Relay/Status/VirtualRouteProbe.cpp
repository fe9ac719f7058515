/*
 * Plays a short sine into the render side of the virtual route and judges from what its capture
 * side returns whether the route carries sound. The call check and the route lookup come first and
 * fail by exception before a stream is opened. After that, a silent route or a missing physical
 * device becomes a value in the returned JSON. The captured samples build up across the slices,
 * and the verdict is taken over the whole recording.
 */
#include "Relay/Status/VirtualRouteProbe.h"

#include "Relay/Audio/DeviceStream.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Calls/LineAudioProcess.h"
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"
#include "Relay/Playback/AudioPlayer.h"
#include "Relay/Routing/Hardware.h"

#include <cmath>
#include <numbers>
#include <optional>

namespace orvina::relay {

namespace {

constexpr double probeFrequency = 997;
constexpr double probeRate = 48000;
constexpr std::size_t probeSamples = 21600;  // 0.45 s at 48 kHz
// The probe listens in slices until the player has played the tone out and the route had time to
// carry it back: a loaded machine starts the streams late, and a fixed span then hears nothing.
constexpr std::chrono::milliseconds listenSlice{100};
constexpr std::chrono::milliseconds routeLatency{400};
constexpr std::chrono::milliseconds listenLimit{6000};

// Turns the lookup's failure into an empty value, so a missing microphone or speaker is reported
// in the result instead of ending the probe.
std::optional<AudioDevice> physicalDevice(const AudioHal& hal, const std::vector<AudioDevice>& devices, bool input) {
  try {
    return hardware::physical(hal, devices, input, "");
  } catch (const BridgeFailure&) {
    return std::nullopt;
  }
}

}  // namespace

bool probeMatches(std::span<const float> samples, double rate, double frequency) {
  if (samples.size() < 256) return false;
  if (pcm::rmsLevel(samples) < 0.005) return false;
  double re = 0;
  double im = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double theta = frequency * 2 * std::numbers::pi * static_cast<double>(i) / rate;
    re += samples[i] * std::cos(theta);
    im += samples[i] * std::sin(theta);
  }
  // Doubling the magnitude and dividing by the count gives the tone's amplitude averaged over the
  // recording, so silence around the tone lowers it. The 0.05 tone, returned at full level for
  // 0.45 s of a 6 s recording, still gives 0.05 * 0.45 / 6 = 0.00375, above the limit.
  return 2 * std::hypot(im, re) / static_cast<double>(samples.size()) >= 0.003;
}

json::Json probeVirtualRoute(AudioHal& hal, const RunningProcesses& processes,
                             const std::function<void(std::chrono::milliseconds)>& wait) {
  if (!LineAudioProcess::confirmedCalls(LineAudioProcess::all(hal, processes)).empty()) {
    throw BridgeFailure(codes::virtualCallActive);
  }
  const auto devices = hardware::devices(hal);
  const auto route = hardware::virtualRoute(devices);
  if (!route) throw BridgeFailure(codes::virtualRouteUnavailable);

  std::vector<float> captured;
  double captureRate = 0;
  {
    DeviceStream capture(hal, route->capture.id, true);
    AudioPlayer player(hal, route->render.id);
    // Capture runs before the tone is queued, so its beginning is not missed.
    capture.start();
    std::vector<float> tone(probeSamples);
    for (std::size_t t = 0; t < tone.size(); ++t) {
      // The constant is 2 * pi * 997, the angular form of probeFrequency; the two must change
      // together or the detector listens beside the tone.
      tone[t] = static_cast<float>(0.05 * std::sin(static_cast<double>(t) * 6264.335751258048 / probeRate));
    }
    player.play(pcm::encode(tone), probeRate);
    captureRate = capture.format().sampleRate;
    std::chrono::milliseconds sincePlayedOut{0};
    for (std::chrono::milliseconds listened{0}; listened < listenLimit; listened += listenSlice) {
      wait(listenSlice);
      const auto slice = capture.ring().drain();
      captured.insert(captured.end(), slice.begin(), slice.end());
      // While the tone is still playing, neither the match nor the latency countdown is tried.
      // Afterwards four slices without a match use up the 400 ms.
      if (player.bufferedMilliseconds() > 0) continue;
      if (probeMatches(captured, captureRate, probeFrequency)) break;
      sincePlayedOut += listenSlice;
      if (sincePlayedOut >= routeLatency) break;
    }
  }
  // Judged again because the loop can also end at listenLimit, without a test of the last slice.
  const bool heard = probeMatches(captured, captureRate, probeFrequency);
  const auto input = physicalDevice(hal, devices, true);
  const auto output = physicalDevice(hal, devices, false);
  json::Json result{{"type", "virtual-route-probe"},
                    {"success", heard},
                    {"installed", true},
                    {"maximumLevel", pcm::rmsLevel(captured)},
                    {"capturedBytes", captured.size() * 2},
                    {"physicalInputDevice", input ? input->name : std::string()},
                    {"physicalOutputDevice", output ? output->name : std::string()},
                    {"physicalDevicesReady", input.has_value() && output.has_value()},
                    {"error", heard ? "" : codes::virtualProbeSignalMissing}};
  result.update(route->descriptor());
  return result;
}

}  // namespace orvina::relay
