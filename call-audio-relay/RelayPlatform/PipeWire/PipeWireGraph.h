#pragma once

#include "Relay/Audio/AudioHal.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
// Process objects: every audio stream node of an application, pid from its client: the process the
// daemon saw connect (pipewire.sec.pid), or, for a client of the PulseAudio server (client.api
// "pipewire-pulse"), the application's pid that the server read from the application's socket
// (application.process.id), when the connecting process is a known PulseAudio server.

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
  std::string channel;  // audio.channel: "FL", "FR", "MONO", ...; empty when not given
};

struct GraphLink {
  std::uint32_t outputPort = 0;
  std::uint32_t inputPort = 0;
  // Whether the link carries data; a link that is not active (paused, failed) does not.
  bool active = false;
  // Since when the link has not been active while the graph ran (steady clock); 0 when active.
  std::int64_t inactiveSinceMilliseconds = 0;
};


struct GraphSnapshot {
  std::map<std::uint32_t, GraphNode> nodes;
  std::map<std::uint32_t, GraphPort> ports;
  std::map<std::uint32_t, Properties> clients;
  std::map<std::uint32_t, GraphLink> links;
  // The "target.object" entries of the default metadata, by subject (a stream's node id): where the
  // user (or an application's server, such as the PulseAudio server on a move) sent the stream.
  struct MetadataValue {
    std::string value;
    std::string type;  // "Spa:String", "Spa:Id", ...; empty when none was given
    friend bool operator==(const MetadataValue&, const MetadataValue&) = default;
  };
  std::map<std::uint32_t, MetadataValue> streamTargets;
  std::string defaultSinkName;
  std::string defaultSourceName;
  double defaultRate = 48000;
  // Processes known to be PipeWire's PulseAudio server (checked by their executable, not by what
  // their connections claim): only their word on a bridged application's pid is taken.
  std::set<std::int32_t> pulseServers;
};

// Where an IO stream on one direction of a device connects.
struct StreamEndpoint {
  // The node carrying that direction, by object.serial when it has one (else node.name). The session
  // manager honours a serial for a duplex node's capture side too, while a name only finds nodes of
  // the matching direction and otherwise falls back to the default device.
  std::string targetName;
  std::uint32_t channels = 0;
  double sampleRate = 0;
};

// A link that should carry data but has not for `grace`: active is its normal state once both of
// its nodes run, and a link left paused after the session manager restarted stays so for good.
bool isStuck(const GraphSnapshot& graph, const GraphLink& link, std::uint32_t outputNode, std::uint32_t inputNode,
             std::int64_t nowMilliseconds, std::int64_t graceMilliseconds);

std::vector<HalDevice> devicesOf(const GraphSnapshot& graph);
AudioObjectId defaultDeviceOf(const GraphSnapshot& graph, bool input);
std::optional<StreamEndpoint> endpointOf(const GraphSnapshot& graph, AudioObjectId device, bool input);
std::vector<HalProcess> processesOf(const GraphSnapshot& graph);

// The playback streams a process tap captures: the listed stream nodes that still play, and every
// other playback stream of the same processes (an application may open a new stream mid-call).
std::vector<std::uint32_t> tappedStreamsOf(const GraphSnapshot& graph, const std::vector<std::uint32_t>& listed);

// The ends of one link: an output port of one node into an input port of another (a link the tap
// wants, from a tapped stream into its capture node, among them).
struct PortPair {
  std::uint32_t outputNode = 0;
  std::uint32_t outputPort = 0;
  std::uint32_t inputNode = 0;
  std::uint32_t inputPort = 0;
  friend auto operator<=>(const PortPair&, const PortPair&) = default;
};

// A link of the graph with its ends.
struct LinkOfGraph {
  std::uint32_t id = 0;
  PortPair ends;
};

// The links that carry a playback stream to where it is heard: every link from one of its output
// ports into a node other than the relay's own (the tap's capture node `captureNode` and the private
// sink named `privateSink`). A muted stream has none.
std::vector<LinkOfGraph> audibleLinksOf(const GraphSnapshot& graph, std::uint32_t stream, std::uint32_t captureNode,
                                        const std::string& privateSink);

// The stream asked never to be moved once linked (node.dont-reconnect, as a PulseAudio client's "don't
// move" stream is): the session manager leaves a new target of it unheeded.
bool refusesMoves(const GraphSnapshot& graph, std::uint32_t stream);

// The stereo mix-down of the streams into the capture node: each output port goes to the capture
// port of its channel, and a port without a matching channel (mono) to every capture port.
std::vector<PortPair> tapLinksOf(const GraphSnapshot& graph, const std::vector<std::uint32_t>& streams,
                                 std::uint32_t captureNode);

// The capture's isolation on a built-in graph of two applications: a tap on one stream of the first
// takes every playback port of that application (a stream opened later included) into both capture
// channels, and nothing of the second application or of any recording stream. The self test's check.
bool tapTakesOnlyListedProcesses();

}  // namespace orvina::relay::pipewire
