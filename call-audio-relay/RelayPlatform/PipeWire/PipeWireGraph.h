#pragma once

#include "Relay/Audio/AudioHal.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvina::relay::pipewire {

// A copy of the PipeWire objects the audio HAL reads, and how they become devices and process
// objects. Plain values without PipeWire types, so the mapping is tested without a daemon.
//
// Devices: every audio sink, source and duplex node, uid = node.name, name = node.description.
// A sink and a source created together (one module's pair, sharing node.link-group) form one duplex
// device carried by the sink's id; nodes are never paired by name. Transport: aggregate for combined
// streams, virtual for null-sink and other virtual nodes and loop-back pairs, else from device.api.
// Process objects: every audio stream node of an application, pid from its client.

using Properties = std::map<std::string, std::string>;

struct GraphNode {
  std::uint32_t id = 0;
  Properties props;
  bool running = false;
};

struct GraphPort {
  std::uint32_t id = 0;
  std::uint32_t nodeId = 0;
  bool output = false;
};

struct GraphSnapshot {
  std::map<std::uint32_t, GraphNode> nodes;
  std::map<std::uint32_t, GraphPort> ports;
  std::map<std::uint32_t, Properties> clients;
  std::string defaultSinkName;
  std::string defaultSourceName;
  double defaultRate = 48000;
};

// Where an IO stream on one direction of a device connects.
struct StreamEndpoint {
  std::string targetName;  // node.name of the node carrying that direction
  std::uint32_t channels = 0;
  double sampleRate = 0;
};

std::vector<HalDevice> devicesOf(const GraphSnapshot& graph);
AudioObjectId defaultDeviceOf(const GraphSnapshot& graph, bool input);
std::optional<StreamEndpoint> endpointOf(const GraphSnapshot& graph, AudioObjectId device, bool input);
std::vector<HalProcess> processesOf(const GraphSnapshot& graph);

}  // namespace orvina::relay::pipewire
