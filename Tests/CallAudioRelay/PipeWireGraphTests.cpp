/*
 * Checks the functions that work out devices, processes, tap links and the state of a mute from a
 * GraphSnapshot. The snapshot is plain data, so no daemon is needed: tests fill its maps by hand,
 * through GraphBuilder or PlayingGraph, or from a recorded dump, and compare what the functions
 * answer. Several tests change the same graph between checks, so their steps must stay in order.
 */
#include "RelayPlatform/PipeWire/PipeWireGraph.h"

#include "Platform/Json/JsonText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace orvina::relay::pipewire {
namespace {

// A graph built node by node, with the ports PipeWire gives each.
struct GraphBuilder {
  GraphSnapshot graph;
  // Port ids run on across nodes and start well above the node ids used here, so a port number is
  // not easily mistaken for a node number.
  std::uint32_t nextPort = 1000;

  // Adds the input ports first and then the output ports, with no channel names, and returns the
  // builder so that calls can be chained. The comma makes nextPort grow only after the assignment
  // has used it as both key and id.
  GraphBuilder& node(std::uint32_t id, Properties props, int inPorts, int outPorts, bool running = false) {
    graph.nodes[id] = GraphNode{id, std::move(props), running};
    for (int i = 0; i < inPorts; ++i) graph.ports[nextPort] = GraphPort{nextPort, id, false, {}}, ++nextPort;
    for (int i = 0; i < outPorts; ++i) graph.ports[nextPort] = GraphPort{nextPort, id, true, {}}, ++nextPort;
    return *this;
  }
};

// Nine nodes give seven devices: 34 is folded into 33 because both carry the link group
// loopback-1-2, and 38 is an application's stream, not a device. Nodes 36 and 37 look like two
// halves of one device by name but share no link group, so they stay apart.
TEST(PipeWireGraphTest, DevicesFromNodes) {
  GraphBuilder b;
  b.node(30, {{"media.class", "Audio/Duplex"}, {"node.name", "orvina-virtual-audio"},
              {"node.description", "Orvina Virtual Audio"}, {"factory.name", "support.null-audio-sink"}}, 2, 2)
      .node(31, {{"media.class", "Audio/Sink"}, {"node.name", "alsa_output.pci"}, {"node.description", "Speakers"},
                 {"device.api", "alsa"}}, 2, 2)  // output ports of a sink only monitor it
      .node(32, {{"media.class", "Audio/Source"}, {"node.name", "alsa_input.usb"}, {"node.description", "USB Mic"},
                 {"device.api", "alsa"}, {"device.bus", "usb"}}, 0, 1)
      .node(33, {{"media.class", "Audio/Sink"}, {"node.name", "loop.sink"}, {"node.description", "Loop in"},
                 {"node.link-group", "loopback-1-2"}}, 2, 2)
      .node(34, {{"media.class", "Audio/Source"}, {"node.name", "loop.source"}, {"node.description", "Loop out"},
                 {"node.link-group", "loopback-1-2"}}, 0, 2)
      .node(35, {{"media.class", "Audio/Sink"}, {"node.name", "combine_sink"}, {"node.description", "Combined"},
                 {"node.link-group", "combine-sink-1-3"}, {"node.virtual", "true"}}, 2, 2)
      .node(36, {{"media.class", "Audio/Sink"}, {"node.name", "orvina-virtual-audio.sink"},
                 {"node.description", "Same name, other device"}}, 2, 0)
      .node(37, {{"media.class", "Audio/Source"}, {"node.name", "orvina-virtual-audio.source"},
                 {"node.description", "Same name, other device"}}, 0, 2)
      .node(38, {{"media.class", "Stream/Output/Audio"}, {"node.name", "player"}}, 0, 2);
  const auto devices = devicesOf(b.graph);
  struct Expected {
    AudioObjectId id;
    std::string uid;
    int inputs;
    int outputs;
    std::uint32_t transportType;
  };
  // Listed by rising id, the order in which the devices are compared below. Inputs are what can be
  // recorded from a device, so they are counted from a node's output ports, and outputs from its
  // input ports.
  const std::vector<Expected> expected{
      {30, "orvina-virtual-audio", 2, 2, transport::virtualDevice},
      {31, "alsa_output.pci", 0, 2, transport::builtIn},
      {32, "alsa_input.usb", 1, 0, transport::usb},
      {33, "loop.sink", 2, 2, transport::virtualDevice},  // the loop-back pair is one duplex device
      {35, "combine_sink", 0, 2, transport::aggregate},
      {36, "orvina-virtual-audio.sink", 0, 2, 0},  // never paired by name
      {37, "orvina-virtual-audio.source", 2, 0, 0},
  };
  // The loop below indexes both lists together, so a difference in length must end the test here.
  ASSERT_EQ(devices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(devices[i].id, expected[i].id) << i;
    EXPECT_EQ(devices[i].uid, expected[i].uid) << i;
    EXPECT_TRUE(devices[i].alive) << i;
    EXPECT_EQ(devices[i].inputChannels, expected[i].inputs) << expected[i].uid;
    EXPECT_EQ(devices[i].outputChannels, expected[i].outputs) << expected[i].uid;
    EXPECT_EQ(devices[i].transport, expected[i].transportType) << expected[i].uid;
  }
  // The merged pair takes its id, uid and name from the sink half.
  EXPECT_EQ(devices[3].name, "Loop in");

  // Streams on the pair go to the node of their direction.
  b.graph.nodes[34].props["audio.rate"] = "44100";
  // The last argument picks the direction: true asks for the side to record from, here node 34,
  // and false for the side to play into, node 33. Both are asked for under the pair's id, 33.
  EXPECT_EQ(endpointOf(b.graph, 33, true)->targetName, "loop.source");
  EXPECT_EQ(endpointOf(b.graph, 33, true)->sampleRate, 44100);
  EXPECT_EQ(endpointOf(b.graph, 33, false)->targetName, "loop.sink");
  // Only node 34 was given an audio.rate. The sink half has none and falls back to 48000.
  EXPECT_EQ(endpointOf(b.graph, 33, false)->sampleRate, 48000);
  // 34 is no device id of its own once it is part of the pair, and 31 has no input side because
  // its output ports are only monitors. Both give an empty result.
  EXPECT_FALSE(endpointOf(b.graph, 34, true));
  EXPECT_FALSE(endpointOf(b.graph, 31, true));
  EXPECT_EQ(endpointOf(b.graph, 30, true)->channels, 2u);
  b.graph.nodes[30].props["object.serial"] = "812";
  // Once a node has a serial, the serial is used as the target in place of the node's name.
  EXPECT_EQ(endpointOf(b.graph, 30, true)->targetName, "812");

  b.graph.defaultSourceName = "loop.source";
  b.graph.defaultSinkName = "alsa_output.pci";
  // The default source is named after node 34, yet the answer is 33, the id under which the pair
  // is listed.
  EXPECT_EQ(defaultDeviceOf(b.graph, true), 33u);
  EXPECT_EQ(defaultDeviceOf(b.graph, false), 31u);
  b.graph.defaultSinkName = "gone";
  // A default name that no node carries gives 0, meaning no device.
  EXPECT_EQ(defaultDeviceOf(b.graph, false), 0u);
}

// There is one entry for each stream, not for each process: client 50 owns streams 60 and 61, so
// it is listed twice. The sink 64 is left out although it is running.
TEST(PipeWireGraphTest, ProcessesAreApplicationStreams) {
  GraphBuilder b;
  b.graph.clients[50] = {{"pipewire.sec.pid", "4242"}, {"application.process.id", "1"}};
  b.graph.clients[51] = {{"pipewire.sec.pid", "77"}, {"application.id", "jp.naver.line.mac"}};
  b.node(60, {{"media.class", "Stream/Input/Audio"}, {"client.id", "50"}}, 2, 0, true)
      .node(61, {{"media.class", "Stream/Output/Audio"}, {"client.id", "50"}, {"application.id", "app.node"}}, 0, 2, false)
      .node(62, {{"media.class", "Stream/Output/Audio"}, {"client.id", "51"}}, 0, 2, true)
      .node(63, {{"media.class", "Stream/Output/Audio"}, {"client.id", "99"}}, 0, 2, true)
      .node(64, {{"media.class", "Audio/Sink"}, {"node.name", "sink"}}, 2, 0, true);
  const auto processes = processesOf(b.graph);
  ASSERT_EQ(processes.size(), 4u);
  EXPECT_EQ(processes[0].objectId, 60u);
  EXPECT_EQ(processes[0].pid, 4242);  // the daemon's word, not the client's claim
  EXPECT_TRUE(processes[0].runningInput);
  EXPECT_FALSE(processes[0].runningOutput);
  // An application.id on the stream itself is used. Stream 62 has none, so its id below comes from
  // its client.
  EXPECT_EQ(processes[1].bundleId, "app.node");
  EXPECT_FALSE(processes[1].runningOutput);
  EXPECT_EQ(processes[2].pid, 77);
  EXPECT_EQ(processes[2].bundleId, "jp.naver.line.mac");
  EXPECT_TRUE(processes[2].runningOutput);
  // Client 99 is not in the graph. The stream is still listed, with 0 as its pid.
  EXPECT_EQ(processes[3].pid, 0);
}

// A link counts as stuck only when it is paused, both of its nodes are running and the grace of
// 2000 has passed. Paused since 1000, it is stuck at 3000, where exactly 2000 have passed, but not
// at 2999, where it is 1999.
TEST(PipeWireGraphTest, ALinkPausedWhileBothEndsRunIsStuck) {
  GraphSnapshot graph;
  graph.nodes[1] = GraphNode{1, {}, true};
  graph.nodes[2] = GraphNode{2, {}, true};
  graph.nodes[3] = GraphNode{3, {}, false};
  struct Case {
    const char* name;
    GraphLink link;
    std::uint32_t outputNode;
    std::int64_t now;
    bool stuck;
  };
  const Case cases[] = {
      {"active", {10, 20, true, 0}, 1, 5000, false},
      {"paused_past_the_grace", {10, 20, false, 1000}, 1, 3000, true},
      {"paused_within_the_grace", {10, 20, false, 1000}, 1, 2999, false},
      {"paused_while_its_stream_is_idle", {10, 20, false, 1000}, 3, 9000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStuck(graph, c.link, c.outputNode, 2, c.now, 2000), c.stuck) << c.name;
}

// The objects `pw-dump` printed while `pacat` played through pipewire-pulse: the server's own client,
// the client it opened for pacat and pacat's playback stream. Property values become the strings a
// PipeWire dictionary holds.
GraphSnapshot pulseClientPlaying() {
  std::ifstream file(RELAY_FIXTURES_DIR "/pulse-client-playing.json");
  const auto dump = json::Json::parse(file);
  GraphSnapshot graph;
  for (const auto& object : dump) {
    Properties props;
    for (const auto& [key, value] : object.at("info").at("props").items()) {
      // Strings are taken without their JSON quotes; other values are dumped as text, so a number
      // 2 becomes "2" and a true becomes "true".
      props[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    const auto id = object.at("id").get<std::uint32_t>();
    // Only clients and nodes are kept. The graph has no ports or links, which is enough for
    // finding processes but not for working out tap links.
    if (object.at("type") == "PipeWire:Interface:Client") graph.clients[id] = props;
    if (object.at("type") == "PipeWire:Interface:Node") {
      graph.nodes[id] = GraphNode{id, props, object.at("info").at("state") == "running"};
    }
  }
  return graph;
}

// The same graph is read twice, before and after the server's pid is put into pulseServers, and
// only that entry changes the answer. Without it a client could pass itself off as another process
// by naming that process's pid.
TEST(PipeWireGraphTest, APulseAudioClientIsTheApplicationTheServerNames) {
  GraphSnapshot graph = pulseClientPlaying();
  constexpr std::int32_t server = 15226;
  constexpr std::int32_t application = 15735;
  // Until the connecting process is known to be the PulseAudio server, its claim is not taken.
  auto processes = processesOf(graph);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].pid, server);
  // The set holds process ids, not client ids: it is matched with the pid the daemon reports for
  // the connecting client.
  graph.pulseServers.insert(server);
  processes = processesOf(graph);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].objectId, 37u);
  EXPECT_EQ(processes[0].pid, application);
  EXPECT_TRUE(processes[0].runningOutput);
  EXPECT_EQ(tappedStreamsOf(graph, {37}), std::vector<std::uint32_t>{37});
}

// Stream 40 is the only one listed, yet 41 is tapped too because its client has the same pid.
// Stream 42 belongs to pid 777 and stays out.
TEST(PipeWireGraphTest, TapMixesTheProcessStreamsDownIntoTheCapture) {
  GraphSnapshot graph;
  graph.clients[60] = {{"pipewire.sec.pid", "4242"}};
  graph.clients[61] = {{"pipewire.sec.pid", "777"}};
  const Properties playback{{"media.class", "Stream/Output/Audio"}, {"client.id", "60"}};
  graph.nodes[40] = GraphNode{40, playback, true};
  graph.nodes[41] = GraphNode{41, playback, true};  // opened later by the same process
  graph.nodes[42] = GraphNode{42, {{"media.class", "Stream/Output/Audio"}, {"client.id", "61"}}, true};
  graph.nodes[50] = GraphNode{50, {{"media.class", "Stream/Input/Audio"}}, true};
  graph.ports[1] = GraphPort{1, 40, true, "FL"};
  graph.ports[2] = GraphPort{2, 40, true, "FR"};
  graph.ports[3] = GraphPort{3, 41, true, "MONO"};
  graph.ports[4] = GraphPort{4, 42, true, "FL"};
  graph.ports[5] = GraphPort{5, 50, false, "FL"};
  graph.ports[6] = GraphPort{6, 50, false, "FR"};
  const auto streams = tappedStreamsOf(graph, {40});
  EXPECT_EQ(streams, (std::vector<std::uint32_t>{40, 41}));
  // A pair reads output node, output port, input node, input port. Left goes to left and right to
  // right, while the single MONO port 3 is linked to both capture ports, 5 and 6, so that it is
  // heard on both sides.
  EXPECT_EQ(tapLinksOf(graph, streams, 50),
            (std::vector<PortPair>{{40, 1, 50, 5}, {40, 2, 50, 6}, {41, 3, 50, 5}, {41, 3, 50, 6}}));
  EXPECT_TRUE(tapLinksOf(graph, streams, 99).empty());  // the capture node has no ports yet
  EXPECT_TRUE(tapTakesOnlyListedProcesses());
}

}  // namespace
}  // namespace orvina::relay::pipewire

namespace orvina::relay::pipewire {
namespace {

// LINE's stream (10) playing into the speaker, a recorder, a loop-back's capture side, the tap's
// capture node and the private sink: as pw-dump lists such a graph, with the names ports carry.
struct PlayingGraph {
  GraphSnapshot graph;

  PlayingGraph() {
    node(10, {{"media.class", "Stream/Output/Audio"}, {"node.autoconnect", "true"}});
    node(20, {{"media.class", "Audio/Sink"}, {"node.name", "speaker"}, {"object.serial", "120"}});
    node(30, {{"media.class", "Stream/Input/Audio"}, {"node.name", "pw-record"}});
    node(40, {{"media.class", "Stream/Input/Audio"}, {"node.name", "loop.capture"}, {"node.link-group", "loop-1"}});
    node(50, {{"media.class", "Tap/Input/Audio"}, {"node.name", "CallAudioRelay.tap"}});
    node(60, {{"media.class", "Audio/Sink"}, {"node.name", "private"}});
    port(101, 10, true, "output_FL");
    port(102, 10, true, "output_FR");
    std::uint32_t id = 200;
    // Each target gets a block of ten ids: the links at base and base + 3, the ports at base + 1
    // and base + 2. The speaker therefore has ports 201 and 202 and links 200 and 203, and the
    // tap, fourth in the list, has links 230 and 233. The tests below use these numbers directly,
    // so the order of this list must not change.
    for (const std::uint32_t sink : {20u, 30u, 40u, 50u, 60u}) {
      port(id + 1, sink, false, sink == 20 || sink == 60 ? "playback_FL" : "input_FL");
      port(id + 2, sink, false, sink == 20 || sink == 60 ? "playback_FR" : "input_FR");
      link(id, 101, id + 1);
      link(id + 3, 102, id + 2);
      id += 10;
    }
  }
  void node(std::uint32_t id, Properties props) { graph.nodes[id] = GraphNode{id, std::move(props), true}; }
  void port(std::uint32_t id, std::uint32_t node, bool output, std::string name) {
    // The channel is the last two characters of the name, so "output_FL" gives "FL". A name must
    // have at least two characters, or substr throws.
    graph.ports[id] = GraphPort{id, node, output, name.substr(name.size() - 2), name};
  }
  void link(std::uint32_t id, std::uint32_t out, std::uint32_t in) { graph.links[id] = GraphLink{out, in, true, 0}; }
  // Removes the links that end at the node and leaves its ports in place. The input port of every
  // link is looked up with at(), so unlink a node before erasing its ports.
  void unlink(std::uint32_t node) {
    std::erase_if(graph.links, [&](const auto& l) { return graph.ports.at(l.second.inputPort).nodeId == node; });
  }
};

TEST(PipeWireGraphTest, AStreamIsHeardOnlyWhereItReachesAnOutput) {
  PlayingGraph g;
  // The speaker and the loop-back are outputs; the recorder, the tap and the private sink are not.
  std::vector<std::uint32_t> peers;
  for (const auto& link : audibleLinksOf(g.graph, 10, 50, "private")) peers.push_back(link.ends.inputNode);
  // Each peer appears twice, once for the left and once for the right channel.
  EXPECT_EQ(peers, (std::vector<std::uint32_t>{20, 20, 40, 40}));
  EXPECT_TRUE(capturedBy(g.graph, 10, 50));
  EXPECT_TRUE(playsInto(g.graph, 10, "private"));
  EXPECT_FALSE(playsInto(g.graph, 10, "absent"));
  // Link 230 carries the left channel to the tap. The right one is still linked, but a stream
  // counts as captured only when all its channels arrive.
  g.graph.links.erase(230);  // one channel no longer reaches the tap
  EXPECT_FALSE(capturedBy(g.graph, 10, 50));
  g.unlink(60);
  EXPECT_FALSE(playsInto(g.graph, 10, "private"));
}

// A mute has taken once no tapped stream is heard; a stream the tap cannot hear because the daemon
// refused its tap links for good is left alone by the mute, and so by its confirmation.
TEST(PipeWireGraphTest, AMuteHasTakenOnceNoStreamItHoldsIsHeard) {
  PlayingGraph g;
  const auto tapLinks = tapLinksOf(g.graph, {10}, 50);
  ASSERT_EQ(tapLinks.size(), 2u);
  const std::set<PortPair> none;
  // Only the right channel's pair is refused, which is enough for the tap to have given up on the
  // whole stream.
  const std::set<PortPair> refused{tapLinks[1]};
  EXPECT_FALSE(silentFor(g.graph, {10}, 50, "private", none));  // captured and heard
  // The refusal alone changes nothing while the tap's links are still there: a captured stream has
  // to fall silent.
  EXPECT_FALSE(silentFor(g.graph, {10}, 50, "private", refused));
  g.unlink(50);
  EXPECT_FALSE(silentFor(g.graph, {10}, 50, "private", none)) << "one the tap may still hear counts";
  EXPECT_TRUE(silentFor(g.graph, {10}, 50, "private", refused)) << "one the tap gave up on does not";
  g.unlink(20);
  g.unlink(40);
  // With the speaker and the loop-back unlinked nothing audible is left, so no refusal is needed
  // for silence. The links to the recorder and the private sink remain and do not count.
  EXPECT_TRUE(silentFor(g.graph, {10}, 50, "private", none));
}

// A stream can be moved only if node.autoconnect is "true" and node.dont-reconnect is not "true".
// With no properties at all it refuses moves, just as with autoconnect set to "false".
TEST(PipeWireGraphTest, StreamsTheSessionManagerDoesNotPlaceRefuseMoves) {
  const std::vector<std::pair<Properties, bool>> cases = {
      {{{"node.autoconnect", "true"}}, false},
      {{{"node.autoconnect", "true"}, {"node.dont-reconnect", "true"}}, true},
      {{{"node.autoconnect", "false"}}, true},
      {{}, true},
  };
  for (const auto& [props, refuses] : cases) {
    GraphSnapshot graph;
    graph.nodes[10] = GraphNode{10, props, true};
    EXPECT_EQ(refusesMoves(graph, 10), refuses) << props.size();
  }
}

// A removed link is described by the stream's port name and by the serial, node name and port name
// of its other end, then looked up in a fresh graph. A port that is not in the graph cannot be
// described.
TEST(PipeWireGraphTest, RemovedLinksAreFoundAgainByTheirNames) {
  PlayingGraph before;
  const auto removed = describeRemoved(before.graph, PortPair{10, 101, 20, 201});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (RemovedLink{"output_FL", LinkEnd{"120", "speaker", "playback_FL"}}));
  EXPECT_FALSE(describeRemoved(before.graph, PortPair{10, 101, 20, 999}));

  struct Case {
    const char* name;
    std::function<void(PlayingGraph&)> change;
    std::optional<PortPair> expected;
  };
  const auto remakeSpeaker = [](PlayingGraph& g, const char* mediaClass) {
    // The links go first, since unlink looks up the ports that are erased next.
    g.unlink(20);
    g.graph.nodes.erase(20);
    g.graph.ports.erase(201);
    g.graph.ports.erase(202);
    // Another device takes the ids the speaker's ports had; the speaker comes back with new ones.
    g.node(70, {{"media.class", "Audio/Sink"}, {"node.name", "decoy"}, {"object.serial", "170"}});
    g.port(201, 70, false, "playback_FL");
    g.port(202, 70, false, "playback_FR");
    g.node(80, {{"media.class", mediaClass}, {"node.name", "speaker"}, {"object.serial", "180"}});
    g.port(801, 80, false, "playback_FL");
    g.port(802, 80, false, "playback_FR");
  };
  // In device_made_again serial 120 is gone, so the name leads to node 80 and port 801, not to the
  // decoy that now owns port 201. The name is not enough when a stream carries it, and a missing
  // end on either side gives no link.
  const Case cases[] = {
      {"unchanged", [](PlayingGraph&) {}, PortPair{10, 101, 20, 201}},
      {"device_made_again", [&](PlayingGraph& g) { remakeSpeaker(g, "Audio/Sink"); }, PortPair{10, 101, 80, 801}},
      {"name_now_on_a_stream", [&](PlayingGraph& g) { remakeSpeaker(g, "Stream/Input/Audio"); }, std::nullopt},
      {"device_gone", [](PlayingGraph& g) { g.graph.nodes.erase(20); }, std::nullopt},
      {"stream_port_gone", [](PlayingGraph& g) { g.graph.ports.erase(101); }, std::nullopt},
  };
  for (const Case& c : cases) {
    PlayingGraph g;
    c.change(g);
    EXPECT_EQ(resolveRemoved(g.graph, 10, *removed), c.expected) << c.name;
  }
}

// A target may be written as a serial or as a node name, and both lead to the device's name. An
// unknown one gives an empty string.
TEST(PipeWireGraphTest, AnOwnTargetNamesItsDeviceOnceTheDeviceWasMadeAgain) {
  PlayingGraph g;
  EXPECT_EQ(targetDeviceOf(g.graph, "120"), "speaker");
  EXPECT_EQ(targetDeviceOf(g.graph, "speaker"), "speaker");
  EXPECT_EQ(targetDeviceOf(g.graph, "999"), "");
  const GraphSnapshot::MetadataValue bySerial{"120", "Spa:Id"};
  const GraphSnapshot::MetadataValue byName{"speaker", "Spa:String"};
  // While the serial still leads to the same device, the stream's own value is given back
  // unchanged, including its type.
  EXPECT_EQ(targetToGiveBack(g.graph, bySerial, "speaker"), bySerial);
  EXPECT_EQ(targetToGiveBack(g.graph, byName, "speaker"), byName);
  // The device made again (a new serial under the same name), or not back yet: its name.
  g.graph.nodes[20].props["object.serial"] = "121";
  // Serial 120 no longer names anything, so the remembered device name is used instead, and the
  // type changes to Spa:String along with it.
  EXPECT_EQ(targetToGiveBack(g.graph, bySerial, "speaker"), byName);
  EXPECT_EQ(targetToGiveBack(g.graph, byName, "speaker"), byName);
  g.graph.nodes.erase(20);
  EXPECT_EQ(targetToGiveBack(g.graph, bySerial, "speaker"), byName);
  // A serial that named no device when the stream was muted stays as it was.
  EXPECT_EQ(targetToGiveBack(g.graph, bySerial, ""), bySerial);
}

}  // namespace
}  // namespace orvina::relay::pipewire
