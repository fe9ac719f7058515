/*
 * Checks how audio devices are classified and chosen, using hand-built device lists in all but the
 * last test. The first test covers the provider name a device derives from its uid and name. The
 * next two cover the virtual route built on such devices, and the remaining two cover the choice
 * of a physical microphone or speaker. The tables share a few constant devices whose ids matter,
 * because a case names the system default by id. The last test goes through the fake HAL, feeding
 * the list it yields into the same physical choice.
 */
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Routing/Hardware.h"
#include "RelayPlatform/Fake/FakeAudioHal.h"

#include <gtest/gtest.h>

namespace orvina::relay {
namespace {

// The input count comes before the output count, so 1, 0 describes a microphone and 0, 2 a
// speaker.
AudioDevice device(AudioObjectId id, std::string uid, std::string name, int inputs, int outputs,
                   std::uint32_t transportType) {
  return AudioDevice{id, std::move(uid), std::move(name), inputs, outputs, transportType};
}

// Ids 1 to 6 are distinct, and the physical device table refers to them as bare numbers, so
// renumbering one here means updating the defaults and expected ids there.
const AudioDevice blackHole = device(1, "BlackHole2ch_UID", "BlackHole 2ch", 2, 2, transport::virtualDevice);
const AudioDevice builtInMic = device(2, "BuiltInMic", "MacBook Microphone", 1, 0, transport::builtIn);
const AudioDevice blackHoleOutput = device(3, "BlackHole-output", "BlackHole", 0, 2, transport::virtualDevice);
const AudioDevice vbCableInput = device(4, "VB-Cable-input", "VB-Cable", 2, 0, transport::virtualDevice);
const AudioDevice ownDevice = device(5, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2, transport::virtualDevice);
const AudioDevice speaker = device(6, "alsa_output.pci", "Speakers", 0, 2, transport::builtIn);

TEST(AudioDeviceTest, ProviderComesFromTheFirstMatchingRule) {
  struct Case {
    const char* name;
    AudioDevice device;
    const char* provider;
  };
  // Transport is 0 in each row, so the uid and name alone must decide the provider. The row with
  // our own uid but the name "BlackHole" pins the rule order: both rules could match, and ours has
  // to win. A device that matches nothing yields an empty provider.
  const Case cases[] = {
      {"own_uid", device(1, ownVirtualDeviceUid, "Renamed", 2, 2, 0), "Orvina"},
      {"own_name_any_case", device(1, "x", "ORVINA VIRTUAL AUDIO (2)", 2, 2, 0), "Orvina"},
      {"black_hole_spaced", device(1, "x", "Black Hole 16ch", 2, 2, 0), "BlackHole"},
      {"vb_audio_in_uid_only", device(1, "com.vb-audio.cable", "Cable Output", 2, 2, 0), "VB-CABLE"},
      {"vb_cable_spaced", device(1, "x", "VB Cable", 2, 2, 0), "VB-CABLE"},
      {"soundflower", device(1, "x", "Soundflower (2ch)", 2, 2, 0), "Soundflower"},
      {"loopback_name", device(1, "unrelated-uid", "Loopback Audio", 2, 2, 0), "Loopback"},
      {"own_before_blackhole", device(1, ownVirtualDeviceUid, "BlackHole", 2, 2, 0), "Orvina"},
      {"physical", device(1, "alsa_input.usb", "USB Mic", 1, 0, 0), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.device.provider(), c.provider) << c.name;
}

TEST(HardwareTest, VirtualRouteChoice) {
  struct Case {
    const char* name;
    std::vector<AudioDevice> devices;
    std::optional<std::string> renderUid;
    std::string provider;
  };
  // A route needs one device with both directions. An output-only BlackHole beside an input-only
  // VB-Cable therefore gives no route, and in the ordering row the output-only device is passed
  // over, leaving bh-a to win over bh-b by position.
  const Case cases[] = {
      {"duplex_route", {blackHole, builtInMic}, "BlackHole2ch_UID", "BlackHole"},
      {"orvina_preferred_over_external_cable", {blackHole, ownDevice}, ownVirtualDeviceUid, "Orvina"},
      {"never_pair_unrelated_devices", {blackHoleOutput, vbCableInput}, std::nullopt, ""},
      {"first_of_a_provider_in_list_order",
       {blackHoleOutput, device(7, "bh-a", "BlackHole A", 2, 2, 0), device(8, "bh-b", "BlackHole B", 2, 2, 0)},
       "bh-a",
       "BlackHole"},
      {"no_virtual_device", {builtInMic, speaker}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto route = hardware::virtualRoute(c.devices);
    // Stops the whole test on a mismatch, which keeps the dereference of renderUid below valid:
    // past the next line, both optionals hold a value.
    ASSERT_EQ(route.has_value(), c.renderUid.has_value()) << c.name;
    if (!route) continue;
    EXPECT_EQ(route->render.uid, *c.renderUid) << c.name;
    EXPECT_EQ(route->capture.uid, *c.renderUid) << c.name;
    EXPECT_EQ(route->provider, c.provider) << c.name;
  }
}

TEST(HardwareTest, RouteDescriptorNamesBothSides) {
  const auto route = hardware::virtualRoute({ownDevice});
  ASSERT_TRUE(route);
  // Compares the whole object, so an added, missing or renamed key fails the test too.
  EXPECT_EQ(route->descriptor(), (json::Json{{"provider", "Orvina"},
                                              {"renderDevice", ownVirtualDeviceName},
                                              {"captureDevice", ownVirtualDeviceName},
                                              {"renderDeviceId", ownVirtualDeviceUid},
                                              {"captureDeviceId", ownVirtualDeviceUid}}));
}

TEST(HardwareTest, PhysicalDeviceChoice) {
  // Has an input and is made the default in its row, so only its aggregate transport can rule it
  // out.
  const AudioDevice aggregate = device(9, "agg", "Aggregate with mic", 1, 1, transport::aggregate);
  const AudioDevice usbMic = device(10, "usb-mic", "USB Mic", 1, 0, transport::usb);
  struct Case {
    const char* name;
    std::vector<AudioDevice> devices;
    bool input;
    std::string uid;
    AudioObjectId defaultDevice;
    std::variant<AudioObjectId, std::string> expected;  // chosen id or failure code
  };
  // An explicit uid outranks the default: "usb-mic" with default 2 gives device 10. With an empty
  // uid the default wins if it is a usable candidate, otherwise the first candidate does, as with
  // default 0. A uid that is absent or has the wrong direction must fail rather than fall back to
  // another device.
  const Case cases[] = {
      {"orvina_never_physical_microphone", {ownDevice, builtInMic}, true, "", 5, AudioObjectId{2}},
      {"physical_excludes_virtual", {blackHole, builtInMic}, true, "", 1, AudioObjectId{2}},
      {"aggregate_is_not_a_candidate", {aggregate, builtInMic}, true, "", 9, AudioObjectId{2}},
      {"default_preferred", {builtInMic, usbMic}, true, "", 10, AudioObjectId{10}},
      {"unreadable_default_takes_first", {builtInMic, usbMic}, true, "", 0, AudioObjectId{2}},
      {"selected_uid", {builtInMic, usbMic}, true, "usb-mic", 2, AudioObjectId{10}},
      {"unplugged_uid_does_not_fall_back", {builtInMic}, true, "usb-mic", 2,
       std::string("no_usable_physical_microphone")},
      {"uid_of_wrong_direction", {builtInMic, speaker}, false, "BuiltInMic", 6,
       std::string("no_usable_physical_speaker")},
      {"no_physical_output", {builtInMic, blackHole}, false, "", 0, std::string("no_usable_physical_speaker")},
  };
  for (const auto& c : cases) {
    try {
      const auto chosen = hardware::physical(c.devices, c.input, c.uid, c.defaultDevice);
      // Fails a row that expected a failure code but got a device, before std::get could throw on
      // the wrong alternative.
      ASSERT_TRUE(std::holds_alternative<AudioObjectId>(c.expected)) << c.name;
      EXPECT_EQ(chosen.id, std::get<AudioObjectId>(c.expected)) << c.name;
    } catch (const BridgeFailure& failure) {
      ASSERT_TRUE(std::holds_alternative<std::string>(c.expected)) << c.name << ": " << failure.description();
      EXPECT_EQ(failure.description(), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

TEST(HardwareTest, DevicesSkipThoseWithoutUidOrNotAlive) {
  FakeAudioHal hal;
  auto noUid = FakeAudioHal::device(1, "", "No uid", 1, 0, transport::builtIn);
  auto dead = FakeAudioHal::device(2, "dead", "Dead", 1, 0, transport::builtIn);
  dead.info.alive = false;
  auto mic = FakeAudioHal::device(3, "mic", "Mic", 1, 0, transport::builtIn);
  hal.setDevices({noUid, dead, mic});
  hal.setDefaultDevice(true, 3);
  const auto listed = hardware::devices(hal);
  // Must hold before listed[0] is read.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].uid, "mic");
  EXPECT_EQ(hardware::physical(hal, listed, true, "").id, 3u);
}

}  // namespace
}  // namespace orvina::relay
