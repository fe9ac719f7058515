/*
 * Answers questions about the audio graph from a GraphSnapshot passed in by the caller: which
 * devices to list, where a stream of a device connects, which process owns a stream, and which
 * links a tap wants, has or must do without. The functions read the snapshot and return values;
 * they make no links and ask the daemon nothing, so an answer is as current as the snapshot.
 * Device and default lookups share one rule that folds a sink and its paired source into a single
 * device under the sink's id. The tap functions build on tappedStreamsOf and tapLinksOf, and
 * describeRemoved's record is later turned back into ids by resolveRemoved.
 */
#include "RelayPlatform/PipeWire/PipeWireGraph.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace orvina::relay::pipewire {
namespace {

// A missing key and an empty value look the same to callers, both giving an empty string.
std::string prop(const Properties& props, const std::string& key) {
  const auto found = props.find(key);
  return found == props.end() ? std::string() : found->second;
}

// The whole text must be the number: "48000" parses, while "48000 Hz", an out-of-range value, or
// "-1" for an unsigned T gives nullopt.
template <class T>
std::optional<T> number(const Properties& props, const std::string& key) {
  const std::string text = prop(props, key);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isTrue(const Properties& props, const std::string& key) { return prop(props, key) == "true" || prop(props, key) == "1"; }

// Nodes with the role none, such as application streams, are not listed as devices. A duplex node
// serves both directions by itself and takes no part in the pairing of a sink with a source.
enum class Role { none, sink, source, duplex };

Role roleOf(const GraphNode& node) {
  const std::string mediaClass = prop(node.props, "media.class");
  if (mediaClass == "Audio/Sink" || mediaClass == "Audio/Sink/Virtual") return Role::sink;
  if (mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual") return Role::source;
  if (mediaClass == "Audio/Duplex") return Role::duplex;
  return Role::none;
}

int portCount(const GraphSnapshot& graph, std::uint32_t nodeId, bool output) {
  int count = 0;
  for (const auto& [id, port] : graph.ports) {
    if (port.nodeId == nodeId && port.output == output) ++count;
  }
  return count;
}

// Capture channels come from a node's output ports (for a duplex null sink these are the ports that
// return what was played into it); playback channels from its input ports. A sink's output ports only
// monitor it and are not an input of the device.
int inputChannelsOf(const GraphSnapshot& graph, const GraphNode& node) {
  const Role role = roleOf(node);
  return role == Role::source || role == Role::duplex ? portCount(graph, node.id, true) : 0;
}

int outputChannelsOf(const GraphSnapshot& graph, const GraphNode& node) {
  const Role role = roleOf(node);
  return role == Role::sink || role == Role::duplex ? portCount(graph, node.id, false) : 0;
}

// The source created together with `sink` (the same link group), when there is exactly one.
const GraphNode* partnerSource(const GraphSnapshot& graph, const GraphNode& sink) {
  const std::string group = prop(sink.props, "node.link-group");
  if (group.empty() || roleOf(sink) != Role::sink) return nullptr;
  const GraphNode* partner = nullptr;
  for (const auto& [id, node] : graph.nodes) {
    if (node.id == sink.id || prop(node.props, "node.link-group") != group) continue;
    // A second sink in the group makes it unclear whose source this is, so no sink of that group
    // gets a partner. The same holds for a second source below.
    if (roleOf(node) == Role::sink) return nullptr;
    if (roleOf(node) == Role::source) {
      if (partner != nullptr) return nullptr;
      partner = &node;
    }
  }
  return partner;
}

// Compares addresses, so `node` must be a reference into graph.nodes; a copy would never be
// recognised as paired.
bool isPairedSource(const GraphSnapshot& graph, const GraphNode& node) {
  if (roleOf(node) != Role::source) return false;
  for (const auto& [id, other] : graph.nodes) {
    if (partnerSource(graph, other) == &node) return true;
  }
  return false;
}

// The order of the checks decides. A combined sink is reported as aggregate even if it is also
// marked virtual, and a paired or virtual node is reported as virtual before its device.api is
// considered. 0 means none of the known kinds.
std::uint32_t transportOf(const GraphNode& node, bool paired) {
  const std::string group = prop(node.props, "node.link-group");
  if (group.starts_with("combine-") || node.props.contains("combine.mode")) return transport::aggregate;
  if (paired || isTrue(node.props, "node.virtual") || prop(node.props, "factory.name") == "support.null-audio-sink") {
    return transport::virtualDevice;
  }
  const std::string api = prop(node.props, "device.api");
  if (api == "bluez5") return transport::bluetooth;
  if (api == "alsa") return prop(node.props, "device.bus") == "usb" ? transport::usb : transport::builtIn;
  return 0;
}

// A missing, malformed, zero or negative rate falls back to the graph's default rate.
double rateOf(const GraphSnapshot& graph, const GraphNode& node) {
  const auto rate = number<double>(node.props, "audio.rate");
  return rate && *rate > 0 ? *rate : graph.defaultRate;
}

}  // namespace

// A sink with two input ports (id 40) and its paired source with one output port (id 41) come out
// as one device: id 40, two output channels, one input channel. Name, uid and transport are the
// sink's.
std::vector<HalDevice> devicesOf(const GraphSnapshot& graph) {
  std::vector<HalDevice> devices;
  for (const auto& [id, node] : graph.nodes) {
    if (roleOf(node) == Role::none || isPairedSource(graph, node)) continue;
    const GraphNode* partner = partnerSource(graph, node);
    HalDevice device;
    device.id = id;
    device.uid = prop(node.props, "node.name");
    device.alive = true;
    device.name = prop(node.props, "node.description");
    device.inputChannels = inputChannelsOf(graph, partner ? *partner : node);
    device.outputChannels = outputChannelsOf(graph, node);
    device.transport = transportOf(node, partner != nullptr);
    devices.push_back(std::move(device));
  }
  return devices;
}

AudioObjectId defaultDeviceOf(const GraphSnapshot& graph, bool input) {
  const std::string& name = input ? graph.defaultSourceName : graph.defaultSinkName;
  if (name.empty()) return 0;
  for (const auto& [id, node] : graph.nodes) {
    if (prop(node.props, "node.name") != name || roleOf(node) == Role::none) continue;
    // A paired source is not in the list devicesOf returns, so its own id would mean nothing to
    // the caller; the id of the sink that stands for both is returned instead.
    if (!isPairedSource(graph, node)) return id;
    for (const auto& [sinkId, sink] : graph.nodes) {
      if (partnerSource(graph, sink) == &node) return sinkId;
    }
  }
  return 0;
}

// Accepts the ids that devicesOf lists and gives nullopt for others, as well as for a direction in
// which the device has no ports.
std::optional<StreamEndpoint> endpointOf(const GraphSnapshot& graph, AudioObjectId device, bool input) {
  const auto found = graph.nodes.find(device);
  if (found == graph.nodes.end() || roleOf(found->second) == Role::none || isPairedSource(graph, found->second)) {
    return std::nullopt;
  }
  // For input on a folded device the stream must connect to the source node, so serial, name,
  // channels and rate below are all taken from the partner rather than from the sink.
  const GraphNode* partner = input ? partnerSource(graph, found->second) : nullptr;
  const GraphNode& node = partner ? *partner : found->second;
  const int channels = input ? inputChannelsOf(graph, node) : outputChannelsOf(graph, node);
  if (channels <= 0) return std::nullopt;
  const std::string serial = prop(node.props, "object.serial");
  return StreamEndpoint{serial.empty() ? prop(node.props, "node.name") : serial, static_cast<std::uint32_t>(channels),
                        rateOf(graph, node)};
}

namespace {

// Gives empty properties when the node names no client or the client is not in the snapshot; pidOf
// then yields 0.
Properties clientOf(const GraphSnapshot& graph, const GraphNode& node) {
  if (const auto clientId = number<std::uint32_t>(node.props, "client.id")) {
    if (const auto found = graph.clients.find(*clientId); found != graph.clients.end()) return found->second;
  }
  return {};
}

// The process behind a stream; 0 when unknown. The daemon vouches for the connecting process
// (pipewire.sec.pid). The PulseAudio server connects on behalf of each of its applications with
// client.api "pipewire-pulse" and passes on the pid it read from the application's socket
// credentials; anyone else's claim of a pid is ignored.
std::int32_t pidOf(const GraphSnapshot& graph, const Properties& client) {
  const auto connected = number<std::int32_t>(client, "pipewire.sec.pid");
  // The api name is only the client's own claim, so the daemon-reported pid must also be among the
  // known PulseAudio servers before the passed-on pid is believed.
  if (connected && prop(client, "client.api") == "pipewire-pulse" && graph.pulseServers.contains(*connected)) {
    // Without a passed-on pid the answer is 0, not the server's pid, which would lump all of that
    // server's applications together as one process.
    return number<std::int32_t>(client, "application.process.id").value_or(0);
  }
  return connected.value_or(0);
}

bool isPlaybackStream(const GraphNode& node) { return prop(node.props, "media.class") == "Stream/Output/Audio"; }

}  // namespace

// Makes one entry per stream, not per process: an application with two playback streams appears
// twice with the same pid and different object ids.
std::vector<HalProcess> processesOf(const GraphSnapshot& graph) {
  std::vector<HalProcess> processes;
  for (const auto& [id, node] : graph.nodes) {
    const std::string mediaClass = prop(node.props, "media.class");
    const bool recording = mediaClass == "Stream/Input/Audio";
    const bool playing = mediaClass == "Stream/Output/Audio";
    if (!recording && !playing) continue;
    HalProcess process;
    process.objectId = id;
    const Properties client = clientOf(graph, node);
    process.pid = pidOf(graph, client);
    process.bundleId = prop(node.props, "application.id");
    if (process.bundleId.empty()) process.bundleId = prop(client, "application.id");
    if (process.bundleId.empty()) process.bundleId = prop(client, "pipewire.access.portal.app_id");
    process.runningInput = recording && node.running;
    process.runningOutput = playing && node.running;
    processes.push_back(std::move(process));
  }
  return processes;
}

// Widens the listed ids to every playback stream of the same processes, so streams opened after
// the list was made are included. A listed recording stream contributes its pid but is not
// returned itself.
std::vector<std::uint32_t> tappedStreamsOf(const GraphSnapshot& graph, const std::vector<std::uint32_t>& listed) {
  std::vector<std::int32_t> pids;
  for (const std::uint32_t id : listed) {
    const auto found = graph.nodes.find(id);
    if (found == graph.nodes.end()) continue;
    // Streams of unknown owner all have pid 0. Letting 0 into the list would tie them together and
    // tap unrelated applications.
    if (const std::int32_t pid = pidOf(graph, clientOf(graph, found->second)); pid > 0) pids.push_back(pid);
  }
  std::vector<std::uint32_t> streams;
  for (const auto& [id, node] : graph.nodes) {
    if (!isPlaybackStream(node)) continue;
    const bool isListed = std::find(listed.begin(), listed.end(), id) != listed.end();
    const std::int32_t pid = pidOf(graph, clientOf(graph, node));
    if (isListed || (pid > 0 && std::find(pids.begin(), pids.end(), pid) != pids.end())) streams.push_back(id);
  }
  return streams;
}

// Pairs each output port of the streams with the capture port of the same channel. A port whose
// channel is empty or has no counterpart goes to every capture port, so a MONO stream is heard in
// both FL and FR. Links that exist already are included in the result.
std::vector<PortPair> tapLinksOf(const GraphSnapshot& graph, const std::vector<std::uint32_t>& streams,
                                 std::uint32_t captureNode) {
  std::vector<const GraphPort*> capturePorts;
  for (const auto& [id, port] : graph.ports) {
    if (port.nodeId == captureNode && !port.output) capturePorts.push_back(&port);
  }
  std::vector<PortPair> pairs;
  for (const auto& entry : graph.ports) {
    const GraphPort& port = entry.second;
    if (!port.output || std::find(streams.begin(), streams.end(), port.nodeId) == streams.end()) continue;
    const bool matched = std::any_of(capturePorts.begin(), capturePorts.end(), [&](const GraphPort* capture) {
      return !port.channel.empty() && capture->channel == port.channel;
    });
    for (const GraphPort* capture : capturePorts) {
      if (!matched || capture->channel == port.channel) {
        pairs.push_back(PortPair{port.nodeId, port.id, captureNode, capture->id});
      }
    }
  }
  return pairs;
}

// Members of a link group count as well as sinks, since what one member receives can be passed on
// to an output by another.
bool reachesOutput(const GraphSnapshot& graph, std::uint32_t node) {
  const auto found = graph.nodes.find(node);
  if (found == graph.nodes.end()) return false;
  const Role role = roleOf(found->second);
  return role == Role::sink || role == Role::duplex || !prop(found->second.props, "node.link-group").empty();
}

std::vector<LinkOfGraph> audibleLinksOf(const GraphSnapshot& graph, std::uint32_t stream, std::uint32_t captureNode,
                                        const std::string& privateSink) {
  std::vector<LinkOfGraph> audible;
  for (const auto& [id, link] : graph.links) {
    const auto output = graph.ports.find(link.outputPort);
    const auto input = graph.ports.find(link.inputPort);
    if (output == graph.ports.end() || input == graph.ports.end() || output->second.nodeId != stream) continue;
    const std::uint32_t peer = input->second.nodeId;
    if (peer == captureNode || !reachesOutput(graph, peer)) continue;
    // at() cannot throw here, because reachesOutput has already returned false for a peer that is
    // not in the snapshot. Keep this check after that one.
    if (prop(graph.nodes.at(peer).props, "node.name") == privateSink) continue;
    audible.push_back(LinkOfGraph{id, PortPair{stream, link.outputPort, peer, link.inputPort}});
  }
  return audible;
}

namespace {

// Whether some link goes from `outputPort` into a port of `node`.
bool feeds(const GraphSnapshot& graph, std::uint32_t outputPort, std::uint32_t node) {
  return std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
    if (entry.second.outputPort != outputPort) return false;
    const auto input = graph.ports.find(entry.second.inputPort);
    return input != graph.ports.end() && input->second.nodeId == node;
  });
}

const GraphPort* portNamed(const GraphSnapshot& graph, std::uint32_t node, bool output, const std::string& name) {
  for (const auto& [id, port] : graph.ports) {
    if (port.nodeId == node && port.output == output && port.name == name) return &port;
  }
  return nullptr;
}

const GraphNode* nodeWith(const GraphSnapshot& graph, const std::string& key, const std::string& value) {
  // prop() returns an empty string for a missing key, so searching for an empty value would match
  // the first node that lacks the key.
  if (value.empty()) return nullptr;
  for (const auto& [id, node] : graph.nodes) {
    if (prop(node.props, key) == value) return &node;
  }
  return nullptr;
}

// Tells the two forms of a target apart: "57" is taken as an object serial, anything with a
// non-digit as a node name.
bool isNumber(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// One link per output port is enough, even where tapLinksOf wants several, as for a MONO port. A
// stream with no output ports in the snapshot counts as captured.
bool capturedBy(const GraphSnapshot& graph, std::uint32_t stream, std::uint32_t captureNode) {
  return std::all_of(graph.ports.begin(), graph.ports.end(), [&](const auto& entry) {
    const GraphPort& port = entry.second;
    return port.nodeId != stream || !port.output || feeds(graph, port.id, captureNode);
  });
}

bool silentFor(const GraphSnapshot& graph, const std::vector<std::uint32_t>& streams, std::uint32_t captureNode,
               const std::string& privateSink, const std::set<PortPair>& refused) {
  return std::all_of(streams.begin(), streams.end(), [&](std::uint32_t stream) {
    if (!capturedBy(graph, stream, captureNode)) {
      const auto wanted = tapLinksOf(graph, {stream}, captureNode);
      // A stream that cannot be fully captured because one of its wanted links was refused passes
      // here, whatever audible links it still has. Otherwise waiting on it would never end. Every
      // other stream passes only once no audible link is left.
      if (std::any_of(wanted.begin(), wanted.end(), [&](const PortPair& pair) { return refused.contains(pair); })) {
        return true;
      }
    }
    return audibleLinksOf(graph, stream, captureNode, privateSink).empty();
  });
}

// A single linked port is enough, unlike capturedBy, which needs all of them. False when no node
// has the sink's name.
bool playsInto(const GraphSnapshot& graph, std::uint32_t stream, const std::string& sink) {
  const GraphNode* target = nodeWith(graph, "node.name", sink);
  if (target == nullptr) return false;
  return std::any_of(graph.ports.begin(), graph.ports.end(), [&](const auto& entry) {
    return entry.second.nodeId == stream && entry.second.output && feeds(graph, entry.second.id, target->id);
  });
}

// A stream without node.autoconnect counts as refusing, since a missing property is not true. An
// unknown stream gives false.
bool refusesMoves(const GraphSnapshot& graph, std::uint32_t stream) {
  const auto found = graph.nodes.find(stream);
  return found != graph.nodes.end() &&
         (isTrue(found->second.props, "node.dont-reconnect") || !isTrue(found->second.props, "node.autoconnect"));
}

// Turns ids into names and a serial that can be looked up again later, so both ports and the peer
// must still be in the snapshot. Unnamed ports give nullopt because resolveRemoved finds ports by
// name. The stream is not recorded; the caller passes its id to resolveRemoved.
std::optional<RemovedLink> describeRemoved(const GraphSnapshot& graph, const PortPair& ends) {
  const auto output = graph.ports.find(ends.outputPort);
  const auto input = graph.ports.find(ends.inputPort);
  const auto peer = graph.nodes.find(ends.inputNode);
  if (output == graph.ports.end() || input == graph.ports.end() || peer == graph.nodes.end()) return std::nullopt;
  if (output->second.name.empty() || input->second.name.empty()) return std::nullopt;
  return RemovedLink{output->second.name,
                     LinkEnd{prop(peer->second.props, "object.serial"), prop(peer->second.props, "node.name"),
                             input->second.name}};
}

std::optional<PortPair> resolveRemoved(const GraphSnapshot& graph, std::uint32_t stream, const RemovedLink& removed) {
  const GraphPort* output = portNamed(graph, stream, true, removed.streamPort);
  // The serial finds the very same node. If that is gone, a node recreated under the same name has
  // a new serial, so the name is tried next.
  const GraphNode* peer = nodeWith(graph, "object.serial", removed.peer.nodeSerial);
  if (peer == nullptr) {
    peer = nodeWith(graph, "node.name", removed.peer.nodeName);
    // A node found only by name may be a different one, so it is accepted only if it still leads
    // to an output.
    if (peer != nullptr && !reachesOutput(graph, peer->id)) peer = nullptr;
  }
  const GraphPort* input = peer != nullptr ? portNamed(graph, peer->id, false, removed.peer.portName) : nullptr;
  if (output == nullptr || input == nullptr) return std::nullopt;
  return PortPair{stream, output->id, peer->id, input->id};
}

std::string targetDeviceOf(const GraphSnapshot& graph, const std::string& value) {
  const GraphNode* node = nodeWith(graph, isNumber(value) ? "object.serial" : "node.name", value);
  return node != nullptr ? prop(node->props, "node.name") : std::string();
}

GraphSnapshot::MetadataValue targetToGiveBack(const GraphSnapshot& graph, const GraphSnapshot::MetadataValue& own,
                                              const std::string& device) {
  // A serial is kept only while it still leads to `device`. With own value "57" and device
  // "speakers", the value stays if serial 57 is still the node "speakers"; if that node was
  // recreated with another serial, the name "speakers" is returned instead. Targets that are not
  // serials are returned unchanged.
  if (!isNumber(own.value) || device.empty() || targetDeviceOf(graph, own.value) == device) return own;
  return GraphSnapshot::MetadataValue{device, "Spa:String"};
}

bool isStuck(const GraphSnapshot& graph, const GraphLink& link, std::uint32_t outputNode, std::uint32_t inputNode,
             std::int64_t nowMilliseconds, std::int64_t graceMilliseconds) {
  // 0 means that no start of inactivity is recorded, so there is nothing to measure from.
  if (link.active || link.inactiveSinceMilliseconds == 0) return false;
  const auto running = [&](std::uint32_t id) {
    const auto found = graph.nodes.find(id);
    return found != graph.nodes.end() && found->second.running;
  };
  // A link between nodes that are not both running is idle for an ordinary reason. With inactivity
  // since 1000 and a grace of 500, the link is not stuck at 1499 and is stuck at 1500.
  return running(outputNode) && running(inputNode) && nowMilliseconds - link.inactiveSinceMilliseconds >= graceMilliseconds;
}

// Checks the tap rules on a small fixed graph and returns whether the links come out as expected,
// order included. Listing stream 10 gives pid 100, which brings in stream 11; stream 12 has the
// same pid but records, and stream 20 belongs to pid 200. Client 3 keeps its own pid 300, as
// pulseServers is empty, so stream 30 stays out.
bool tapTakesOnlyListedProcesses() {
  GraphSnapshot graph;
  graph.clients[1] = {{"pipewire.sec.pid", "100"}};
  graph.clients[2] = {{"pipewire.sec.pid", "200"}};
  // A client claiming another application's pid without being a PulseAudio server.
  graph.clients[3] = {{"pipewire.sec.pid", "300"}, {"client.api", "pipewire-pulse"}, {"application.process.id", "100"}};
  const auto stream = [&](std::uint32_t id, const char* mediaClass, const char* client) {
    graph.nodes[id] = GraphNode{id, {{"media.class", mediaClass}, {"client.id", client}}, true};
  };
  stream(10, "Stream/Output/Audio", "1");
  stream(11, "Stream/Output/Audio", "1");  // opened later
  stream(12, "Stream/Input/Audio", "1");
  stream(20, "Stream/Output/Audio", "2");
  stream(30, "Stream/Output/Audio", "3");
  stream(50, "Stream/Input/Audio", "");  // the tap's capture
  const auto port = [&](std::uint32_t id, std::uint32_t node, bool output, const char* channel) {
    graph.ports[id] = GraphPort{id, node, output, channel};
  };
  port(101, 10, true, "FL");
  port(102, 10, true, "FR");
  port(111, 11, true, "MONO");
  port(121, 12, false, "MONO");
  port(201, 20, true, "FL");
  port(301, 30, true, "FL");
  port(501, 50, false, "FL");
  port(502, 50, false, "FR");
  // FL and FR of stream 10 each go to their namesake, while the MONO port 111 has no namesake and
  // goes to both capture ports.
  const std::vector<PortPair> expected{{10, 101, 50, 501}, {10, 102, 50, 502}, {11, 111, 50, 501}, {11, 111, 50, 502}};
  return tapLinksOf(graph, tappedStreamsOf(graph, {10}), 50) == expected;
}

}  // namespace orvina::relay::pipewire
