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
  std::string name = {};  // port.name: "playback_FL", "output_MONO", ...; empty when not given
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

// Whether what a link delivers into `node` goes on to the user's ears: a sink or duplex device, or a
// filter or loop-back (node.link-group) that plays what it takes on to one. Recorders and other
// capture streams are not outputs.
bool reachesOutput(const GraphSnapshot& graph, std::uint32_t node);

// The links that carry a playback stream to where it is heard: every link from one of its output
// ports into an output (see reachesOutput) other than the relay's own (the tap's capture node
// `captureNode` and the private sink named `privateSink`). A muted stream has none; a recorder of the
// stream keeps its links.
std::vector<LinkOfGraph> audibleLinksOf(const GraphSnapshot& graph, std::uint32_t stream, std::uint32_t captureNode,
                                        const std::string& privateSink);

// Every output port of the stream is linked into the capture node: the tap hears all of it. A stream
// without output ports plays nothing anywhere and counts as heard.
bool capturedBy(const GraphSnapshot& graph, std::uint32_t stream, std::uint32_t captureNode);

// Whether a mute of the tapped `streams` has taken: none is heard (see audibleLinksOf). A stream the
// tap does not hear and has given up on (one of its tap links, see tapLinksOf, is among `refused`, the
// links the daemon refused for good) does not count: a mute leaves it alone, since silenced it would
// be heard nowhere. One the tap may still come to hear counts.
bool silentFor(const GraphSnapshot& graph, const std::vector<std::uint32_t>& streams, std::uint32_t captureNode,
               const std::string& privateSink, const std::set<PortPair>& refused);

// The stream plays into the node named `sink` (the session manager has moved it there).
bool playsInto(const GraphSnapshot& graph, std::uint32_t stream, const std::string& sink);

// The stream is not moved by a session manager: it asked never to be moved once linked
// (node.dont-reconnect, as a PulseAudio client's "don't move" stream is), or it is not placed by one
// at all (no node.autoconnect): a new target of it goes unheeded.
bool refusesMoves(const GraphSnapshot& graph, std::uint32_t stream);

// One end of a link by what outlives global ids, which the daemon hands out again: the node's serial
// (object.serial, never handed out again) and name, and the port's name.
struct LinkEnd {
  std::string nodeSerial;
  std::string nodeName;
  std::string portName;
  friend bool operator==(const LinkEnd&, const LinkEnd&) = default;
};

// A link removed from a stream so that it is not heard, kept to be made again: from the stream's port
// named `streamPort` to `peer`.
struct RemovedLink {
  std::string streamPort;
  LinkEnd peer;
  friend bool operator==(const RemovedLink&, const RemovedLink&) = default;
};

// The removed link as names, read while both its ports are listed; none when they are not.
std::optional<RemovedLink> describeRemoved(const GraphSnapshot& graph, const PortPair& ends);

// The ports a removed link of `stream` is made again between, by their names: the stream's port of
// that name, and the port of that name on the node of the peer's serial or, when that node is gone,
// on the one output now named as it was (a device made again). None when either cannot be found.
std::optional<PortPair> resolveRemoved(const GraphSnapshot& graph, std::uint32_t stream, const RemovedLink& removed);

// The name of the node a "target.object" value names as the session manager reads it (a number is
// a serial, anything else a node name); empty when it names no node now.
std::string targetDeviceOf(const GraphSnapshot& graph, const std::string& value);

// What to give back as a stream's own target, muted while it named the node `device`: the same value
// while it still names that device; else, for a serial (a number names a node only for its
// lifetime), the device's name, which names it again whenever it is there: a device made again,
// also one that comes back after the target was given back (until then the session manager plays
// the stream on the default). A name is given back unchanged.
GraphSnapshot::MetadataValue targetToGiveBack(const GraphSnapshot& graph, const GraphSnapshot::MetadataValue& own,
                                              const std::string& device);

// The stereo mix-down of the streams into the capture node: each output port goes to the capture
// port of its channel, and a port without a matching channel (mono) to every capture port.
std::vector<PortPair> tapLinksOf(const GraphSnapshot& graph, const std::vector<std::uint32_t>& streams,
                                 std::uint32_t captureNode);

// The capture's isolation on a built-in graph of two applications: a tap on one stream of the first
// takes every playback port of that application (a stream opened later included) into both capture
// channels, and nothing of the second application or of any recording stream. The self test's check.
bool tapTakesOnlyListedProcesses();

}  // namespace orvina::relay::pipewire
