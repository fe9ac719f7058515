#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"

#include "Platform/Json/JsonText.h"
#include "RelayPlatform/PipeWire/MuteConfirmation.h"
#include "RelayPlatform/PipeWire/PipeWireGraph.h"
#include "RelayPlatform/PipeWire/RoutingGuardian.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/dict.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace orvina::relay {

using pipewire::GraphSnapshot;
using pipewire::Properties;

namespace {

void ensurePipeWireInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

Properties copyDict(const spa_dict* dict) {
  Properties props;
  if (dict == nullptr) return props;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr && item->value != nullptr) props[item->key] = item->value;
  }
  return props;
}

std::string dictValue(const spa_dict* dict, const char* key) {
  const char* value = dict ? spa_dict_lookup(dict, key) : nullptr;
  return value ? value : "";
}

// Whether `pid` runs PipeWire's PulseAudio server: pipewire-pulse, a name for the pipewire
// executable. Read from /proc, which the process cannot make claims about.
bool runsPulseServer(std::int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  const ssize_t length = ::readlink(path, target, sizeof target - 1);
  if (length <= 0) return false;
  std::string executable(target, static_cast<std::size_t>(length));
  if (executable.ends_with(" (deleted)")) executable.resize(executable.size() - 10);
  const std::string name = executable.substr(executable.rfind('/') + 1);
  return name == "pipewire-pulse" || name == "pipewire";
}

std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The loop's wait time for a deadline in steady milliseconds.
timespec loopTime(pw_thread_loop* loop, std::int64_t deadline) {
  const std::int64_t remaining = std::max<std::int64_t>(deadline - steadyMilliseconds(), 0);
  timespec until{};
  pw_thread_loop_get_time(loop, &until,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(remaining)).count());
  return until;
}

// The properties of a link between the pair's ports; one that lingers outlives the client that
// makes it. Null when they cannot be made.
pw_properties* linkProperties(const pipewire::PortPair& pair, bool linger) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (props == nullptr) return nullptr;
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", pair.outputNode);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", pair.outputPort);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", pair.inputNode);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", pair.inputPort);
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, linger ? "true" : "false");
  return props;
}

// The loop's lock, held for one scope.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace

// One bound registry object (a node, a client or the default-device metadata) with its listener.
// Created and destroyed with the loop's lock held (or the loop stopped); the listener is removed
// before the proxy is destroyed.
struct BoundObject {
  PipeWireAudioHal::Impl* owner = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};

  BoundObject() = default;
  BoundObject(const BoundObject&) = delete;
  BoundObject& operator=(const BoundObject&) = delete;
  ~BoundObject() {
    spa_hook_remove(&listener);
    if (proxy != nullptr) pw_proxy_destroy(proxy);
  }
};

// Something that keeps its part of the graph in shape (a process tap's links and routing). Called on
// the loop thread after the graph changed.
class GraphReconciler {
 public:
  virtual ~GraphReconciler() = default;
  virtual void reconcileLocked() = 0;
};

struct PipeWireAudioHal::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  std::map<std::uint32_t, std::unique_ptr<BoundObject>> bound;
  // Bindings made so far; guarded by the loop's lock.
  std::uint64_t bindings = 0;
  // Moves with every node or port that appears or goes, and with every new connection; guarded by
  // the loop's lock.
  std::uint64_t nodesAndPorts = 0;
  std::uint32_t defaultsMetadata = SPA_ID_INVALID;
  // Moves whenever a default metadata appears: a session manager that restarted starts a new, empty
  // one. Guarded by the loop's lock.
  std::uint64_t metadataGeneration = 0;
  // Links made again for streams given back, which outlive this client: their proxies go once the
  // daemon has made the links (a round trip later). Guarded by the loop's lock.
  std::vector<pw_proxy*> lingeringLinks;
  // The registry mirror; guarded by the loop's lock.
  GraphSnapshot graph;
  // Links this client asked the daemon to destroy that the registry still lists; guarded by the
  // loop's lock. Until their removal is seen they still play, but are no longer where a stream is
  // heard: the daemon takes requests in order, so a link asked for after the destruction is made.
  std::set<std::uint32_t> destroying;
  // The round trips in flight, by sequence number, and whether the daemon has answered each. Several
  // threads may wait at once (the loop's lock is released while waiting): each waits for its own
  // answer, which a single "last answered" number would let a later answer overwrite.
  std::map<int, bool> syncs;
  bool broken = false;
  std::chrono::seconds timeout{2};
  // The live process taps, which follow every change of the graph; guarded by the loop's lock.
  std::set<GraphReconciler*> reconcilers;
  spa_source* reconcileEvent = nullptr;
  // Looks at the graph again every second, so that a link stuck without any further event is found.
  spa_source* reconcileTimer = nullptr;
  // IO procedures (taps included) alive on the connection; guarded by the loop's lock.
  int liveStreams = 0;
  // Told of every stream a muted tap holds; may be null.
  pipewire::RoutingGuardian* guardian = nullptr;

  ~Impl() {
    if (loop != nullptr) pw_thread_loop_stop(loop);
    if (reconcileEvent != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconcileEvent);
    if (reconcileTimer != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconcileTimer);
    bound.clear();
    spa_hook_remove(&registryListener);
    if (registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    spa_hook_remove(&coreListener);
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_thread_loop_destroy(loop);
  }

  // Connects the core and mirrors the registry, with the loop's lock held.
  void connectLocked() {
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) return;
    static constexpr pw_core_events coreEvents = [] {
      pw_core_events value{};
      value.version = PW_VERSION_CORE_EVENTS;
      value.info = &Impl::onCoreInfo;
      value.done = &Impl::onCoreDone;
      value.error = &Impl::onCoreError;
      return value;
    }();
    static constexpr pw_registry_events registryEvents{PW_VERSION_REGISTRY_EVENTS, &Impl::onGlobal,
                                                       &Impl::onGlobalRemove};
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry != nullptr) pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    if (roundtripLocked()) roundtripLocked();
  }

  // Drops the connection and everything mirrored from it, with the loop's lock held.
  void disconnectLocked() {
    bound.clear();
    // The core's end frees their proxies.
    lingeringLinks.clear();
    spa_hook_remove(&registryListener);
    registryListener = {};
    if (registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
    spa_hook_remove(&coreListener);
    coreListener = {};
    if (core != nullptr) pw_core_disconnect(core);
    core = nullptr;
    graph = GraphSnapshot{};
    destroying.clear();
    ++nodesAndPorts;
    defaultsMetadata = SPA_ID_INVALID;
    // Waiters of the old connection find their round trip gone and give up.
    syncs.clear();
    broken = false;
  }

  // Waits, with the loop's lock held, until the daemon has answered everything sent before.
  bool roundtripLocked() {
    return roundtripUntilLocked(steadyMilliseconds() + std::chrono::milliseconds(timeout).count());
  }

  // The same, giving up at `until` (steady milliseconds).
  bool roundtripUntilLocked(std::int64_t until) {
    if (core == nullptr || broken) return false;
    const std::size_t lingering = lingeringLinks.size();
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    if (seq < 0) return false;
    syncs[seq] = false;
    timespec deadline = loopTime(loop, until);
    for (;;) {
      const auto found = syncs.find(seq);
      if (found == syncs.end()) return false;
      if (found->second || broken) {
        const bool answered = found->second && !broken;
        syncs.erase(found);
        if (answered) dropLingeringProxiesLocked(lingering);
        return answered;
      }
      if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) {
        syncs.erase(seq);
        return false;
      }
    }
  }

  // The proxies of the first `count` lingering links, which the daemon has made by now: the links
  // stay without them.
  void dropLingeringProxiesLocked(std::size_t count) {
    count = std::min(count, lingeringLinks.size());
    for (std::size_t i = 0; i < count; ++i) pw_proxy_destroy(lingeringLinks[i]);
    lingeringLinks.erase(lingeringLinks.begin(), lingeringLinks.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // Brings the mirror up to date: the first round trip delivers new globals (which are bound), the
  // second the information of the objects bound meanwhile. Objects bound before the first round trip
  // began have their information delivered by it (the daemon answers in order), so without a new
  // binding the second is not needed: a steady poll costs one round trip.
  template <class Read>
  auto read(Read&& reader) {
    LoopLock lock(loop);
    const std::uint64_t boundBefore = bindings;
    if (roundtripLocked() && bindings != boundBefore) roundtripLocked();
    return reader(graph);
  }

  // The default metadata, where streams are given their targets; null when there is none.
  pw_metadata* defaultsMetadataProxy() const {
    const auto found = bound.find(defaultsMetadata);
    return found == bound.end() ? nullptr : reinterpret_cast<pw_metadata*>(found->second->proxy);
  }

  // With the lock held: `stream` gets its own target back (none when it had none), unless its target
  // no longer names `privateSink`; an own serial whose device (`ownDevice`) has gone since names that
  // device by its name (see pipewire::targetToGiveBack). `unechoed`: the caller wrote the private sink into this metadata and has seen no
  // value for the stream since; the target counts as the private sink then, as a session manager that
  // has just started can keep a write without announcing it.
  void giveBackLocked(std::uint32_t stream, const std::string& privateSink,
                      const std::optional<GraphSnapshot::MetadataValue>& own, const std::string& ownDevice,
                      bool unechoed = false) {
    pw_metadata* metadata = defaultsMetadataProxy();
    if (metadata == nullptr || broken) return;
    const auto target = graph.streamTargets.find(stream);
    const bool ours = target == graph.streamTargets.end() ? unechoed : target->second.value == privateSink;
    if (!ours) return;
    if (own) {
      const auto value = pipewire::targetToGiveBack(graph, *own, ownDevice);
      pw_metadata_set_property(metadata, stream, "target.object", value.type.empty() ? nullptr : value.type.c_str(),
                               value.value.c_str());
    } else {
      pw_metadata_set_property(metadata, stream, "target.object", nullptr, nullptr);
    }
  }

  // With the lock held: makes the stream's `removed` links again, between the ports that carry their
  // names now, unless the stream is heard somewhere by then (moved back by the session manager, say).
  // Links this client is destroying do not count: the new ones are made after them. The links linger:
  // they stay when this client goes.
  void relinkLocked(std::uint32_t stream, const std::vector<pipewire::RemovedLink>& removed, std::uint32_t captureNode,
                    const std::string& privateSink) {
    if (core == nullptr || broken || removed.empty()) return;
    if (!audibleLocked(stream, captureNode, privateSink).empty()) return;
    for (const pipewire::RemovedLink& link : removed) {
      const auto pair = pipewire::resolveRemoved(graph, stream, link);
      if (!pair) continue;
      pw_properties* props = linkProperties(*pair, true);
      if (props == nullptr) continue;
      auto* proxy = static_cast<pw_proxy*>(
          pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
      pw_properties_free(props);
      if (proxy != nullptr) lingeringLinks.push_back(proxy);
    }
  }

  // With the lock held: the links that take `stream` to an output, but for those being destroyed.
  std::vector<pipewire::LinkOfGraph> audibleLocked(std::uint32_t stream, std::uint32_t captureNode,
                                                   const std::string& privateSink) const {
    auto audible = pipewire::audibleLinksOf(graph, stream, captureNode, privateSink);
    std::erase_if(audible, [&](const pipewire::LinkOfGraph& link) { return destroying.contains(link.id); });
    return audible;
  }

  // With the lock held: asks the daemon to destroy a link of the graph.
  void destroyLinkLocked(std::uint32_t id) {
    if (registry == nullptr || destroying.contains(id)) return;
    pw_registry_destroy(registry, id);
    destroying.insert(id);
  }

  // Loop thread or lock held. The reconcilers run once the current burst of events is handled, and
  // whoever waits for the graph to change (ports to appear) looks again.
  void graphChanged() {
    if (!reconcilers.empty() && reconcileEvent != nullptr) {
      pw_loop_signal_event(pw_thread_loop_get_loop(loop), reconcileEvent);
    }
    pw_thread_loop_signal(loop, false);
  }
  static void onReconcile(void* data, std::uint64_t) {
    auto* self = static_cast<Impl*>(data);
    // A reconciler may remove itself; work on a copy.
    const auto reconcilers = self->reconcilers;
    for (GraphReconciler* reconciler : reconcilers) {
      if (self->reconcilers.contains(reconciler)) reconciler->reconcileLocked();
    }
    // Whoever waits for the graph to settle (a mute being confirmed) looks again.
    pw_thread_loop_signal(self->loop, false);
  }

  // Loop thread callbacks: they copy what they receive into the mirror and signal waiters.
  static void onCoreInfo(void* data, const pw_core_info* info) {
    auto* self = static_cast<Impl*>(data);
    if (const std::string rate = dictValue(info->props, "default.clock.rate"); !rate.empty()) {
      const double value = std::atof(rate.c_str());
      if (value > 0) self->graph.defaultRate = value;
    }
  }
  static void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id != PW_ID_CORE) return;
    if (const auto found = self->syncs.find(seq); found != self->syncs.end()) found->second = true;
    pw_thread_loop_signal(self->loop, false);
  }
  static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->broken = true;
      pw_thread_loop_signal(self->loop, false);
    }
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* object = static_cast<BoundObject*>(data);
    auto& node = object->owner->graph.nodes[object->id];
    node.id = object->id;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) node.props = copyDict(info->props);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) node.running = info->state == PW_NODE_STATE_RUNNING;
  }
  static void onLinkInfo(void* data, const pw_link_info* info) {
    auto* object = static_cast<BoundObject*>(data);
    const auto found = object->owner->graph.links.find(object->id);
    if (found == object->owner->graph.links.end() || (info->change_mask & PW_LINK_CHANGE_MASK_STATE) == 0) return;
    auto& link = found->second;
    const bool active = info->state == PW_LINK_STATE_ACTIVE;
    if (active) {
      link.inactiveSinceMilliseconds = 0;
    } else if (link.active || link.inactiveSinceMilliseconds == 0) {
      link.inactiveSinceMilliseconds = steadyMilliseconds();
    }
    link.active = active;
    object->owner->graphChanged();
  }
  static void onClientInfo(void* data, const pw_client_info* info) {
    auto* object = static_cast<BoundObject*>(data);
    if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
      object->owner->clientSeen(object->id, copyDict(info->props));
    }
  }
  // A client of the PulseAudio server names the application it serves; the server's process is
  // checked once, when such a client appears.
  void clientSeen(std::uint32_t id, Properties props) {
    const auto api = props.find("client.api");
    const auto server = props.find("pipewire.sec.pid");
    if (api != props.end() && api->second == "pipewire-pulse" && server != props.end()) {
      const std::int32_t pid = std::atoi(server->second.c_str());
      if (pid > 0 && !graph.pulseServers.contains(pid) && runsPulseServer(pid)) graph.pulseServers.insert(pid);
    }
    graph.clients[id] = std::move(props);
  }
  static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                                const char* value) {
    auto* object = static_cast<BoundObject*>(data);
    auto& graph = object->owner->graph;
    if (subject != PW_ID_CORE) {
      if (key == nullptr || std::strcmp(key, "target.object") == 0) {
        if (key != nullptr && value != nullptr) {
          graph.streamTargets[subject] = GraphSnapshot::MetadataValue{value, type != nullptr ? type : ""};
        } else {
          graph.streamTargets.erase(subject);
        }
        object->owner->graphChanged();
      }
      return 0;
    }
    const auto nameIn = [](const char* text) -> std::string {
      if (text == nullptr) return {};
      const auto parsed = json::parse(text);
      return parsed ? json::stringMember(*parsed, "name").value_or("") : std::string();
    };
    if (key == nullptr) {
      graph.defaultSinkName.clear();
      graph.defaultSourceName.clear();
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
      graph.defaultSinkName = nameIn(value);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
      graph.defaultSourceName = nameIn(value);
    }
    return 0;
  }

  template <class Events>
  void bind(std::uint32_t id, const char* type, std::uint32_t version, const Events* events) {
    auto object = std::make_unique<BoundObject>();
    object->owner = this;
    object->id = id;
    object->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
    ++bindings;
    if (object->proxy == nullptr) return;
    pw_proxy_add_object_listener(object->proxy, &object->listener, events, object.get());
    bound[id] = std::move(object);
  }

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    static constexpr pw_node_events nodeEvents{PW_VERSION_NODE_EVENTS, &Impl::onNodeInfo, nullptr};
    static constexpr pw_client_events clientEvents{PW_VERSION_CLIENT_EVENTS, &Impl::onClientInfo, nullptr};
    static constexpr pw_link_events linkEvents{PW_VERSION_LINK_EVENTS, &Impl::onLinkInfo};
    static constexpr pw_metadata_events metadataEvents{PW_VERSION_METADATA_EVENTS, &Impl::onMetadataProperty};
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      if (dictValue(props, PW_KEY_MEDIA_CLASS).find("Audio") == std::string::npos) return;
      self->graph.nodes[id] = pipewire::GraphNode{id, copyDict(props), false};
      ++self->nodesAndPorts;
      self->bind(id, type, PW_VERSION_NODE, &nodeEvents);
      self->graphChanged();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      const std::string nodeId = dictValue(props, PW_KEY_NODE_ID);
      if (nodeId.empty()) return;
      self->graph.ports[id] = pipewire::GraphPort{id, static_cast<std::uint32_t>(std::strtoul(nodeId.c_str(), nullptr, 10)),
                                                  dictValue(props, PW_KEY_PORT_DIRECTION) == "out",
                                                  dictValue(props, PW_KEY_AUDIO_CHANNEL), dictValue(props, PW_KEY_PORT_NAME)};
      ++self->nodesAndPorts;
      self->graphChanged();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      pipewire::GraphLink link;
      link.outputPort = static_cast<std::uint32_t>(std::strtoul(dictValue(props, PW_KEY_LINK_OUTPUT_PORT).c_str(), nullptr, 10));
      link.inputPort = static_cast<std::uint32_t>(std::strtoul(dictValue(props, PW_KEY_LINK_INPUT_PORT).c_str(), nullptr, 10));
      link.inactiveSinceMilliseconds = steadyMilliseconds();
      self->graph.links[id] = link;
      self->bind(id, type, PW_VERSION_LINK, &linkEvents);
      self->graphChanged();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
      self->clientSeen(id, copyDict(props));
      self->bind(id, type, PW_VERSION_CLIENT, &clientEvents);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      if (dictValue(props, PW_KEY_METADATA_NAME) != "default") return;
      self->defaultsMetadata = id;
      ++self->metadataGeneration;
      self->bind(id, type, PW_VERSION_METADATA, &metadataEvents);
      // Taps write their targets into the new metadata.
      self->graphChanged();
    }
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    self->bound.erase(id);
    if (self->graph.nodes.erase(id) + self->graph.ports.erase(id) > 0) ++self->nodesAndPorts;
    self->graph.clients.erase(id);
    self->graph.links.erase(id);
    self->destroying.erase(id);
    self->graph.streamTargets.erase(id);
    self->graphChanged();
    if (id == self->defaultsMetadata) {
      // Its entries went with it (a session manager that restarts starts an empty one).
      self->defaultsMetadata = SPA_ID_INVALID;
      self->graph.defaultSinkName.clear();
      self->graph.defaultSourceName.clear();
      self->graph.streamTargets.clear();
    }
  }
};

namespace {

// Who links a stream: the session manager (to its target), or its owner alone.
enum class Placement : std::uint8_t { sessionManager, ownLinks };

// How a stream presents itself: its node's name and description, and who links it.
struct StreamIdentity {
  std::string nodeName;
  std::string description;
  Placement placement = Placement::sessionManager;
};

// How long a capture stream may go without ports once connected. The session manager gives a stream
// it places its ports as it links it (a few milliseconds); without a session manager they never come,
// and nothing could flow.
constexpr std::int64_t portsBoundMilliseconds = 3000;

// How long a started capture stream that the session manager places may go without a link into it
// (counted from the session manager's latest start) before it counts as lost: its source went (a
// microphone unplugged, a device removed) and nothing linked it to another one. Longer than a
// restarting session manager takes to link it again.
constexpr std::int64_t sourceLostMilliseconds = 8000;

// The media class of a stream that its owner links: one no session manager takes up. A session
// manager configures the streams it takes up when it starts, which fails for one already running
// (the daemon refuses a new format while data flows), and a restarted WirePlumber then links nothing
// at all until that stream goes.
constexpr const char* ownLinksMediaClass = "Tap/Input/Audio";

// One PipeWire stream in one direction, linked to a device's node by the session manager or, for a
// tap, by the tap's own links. Created, started and destroyed with the HAL's loop lock held; its
// process callback runs on PipeWire's realtime data thread and only hands the buffer to the block.
// Disconnecting (in the destructor) waits until the data thread has left the stream, so no block call
// runs after destruction.
class PipeWireIoProc final : public AudioIoProc {
 public:
  PipeWireIoProc(PipeWireAudioHal::Impl& hal, bool input, pipewire::StreamEndpoint endpoint, IoBlock block,
                 StreamIdentity identity)
      : hal_(hal),
        input_(input),
        endpoint_(std::move(endpoint)),
        block_(std::move(block)),
        identity_(std::move(identity)) {
    LoopLock lock(hal_.loop);
    ++hal_.liveStreams;
  }

  ~PipeWireIoProc() override {
    LoopLock lock(hal_.loop);
    --hal_.liveStreams;
    if (stream_ == nullptr) return;
    pw_stream_disconnect(stream_);
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
  }

  // With the loop lock held. 0 or a negative errno.
  int create() {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             input_ ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE, "Communication",
                                             PW_KEY_NODE_NAME, identity_.nodeName.c_str(), nullptr);
    if (props == nullptr) return -errno;
    if (!identity_.description.empty()) pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, identity_.description.c_str());
    if (!endpoint_.targetName.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, endpoint_.targetName.c_str());
    if (identity_.placement == Placement::ownLinks) {
      // Its ports come from its own adapter, one per channel as a session manager would configure them.
      pw_properties_set(props, PW_KEY_MEDIA_CLASS, ownLinksMediaClass);
      pw_properties_set(props, "adapter.auto-port-config",
                        "{ mode = dsp monitor = false control = false position = preserve }");
    }
    stream_ = pw_stream_new(hal_.core, identity_.nodeName.c_str(), props);
    if (stream_ == nullptr) return errno != 0 ? -errno : -EIO;
    static constexpr pw_stream_events events = [] {
      pw_stream_events value{};
      value.version = PW_VERSION_STREAM_EVENTS;
      value.process = &PipeWireIoProc::onProcess;
      return value;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    return 0;
  }

  // A capture stream has started once it has its ports: without them nothing can reach it.
  std::int32_t start() override {
    LoopLock lock(hal_.loop);
    const std::int32_t status = startLocked();
    return (status != 0 || !input_) ? status : awaitPortsLocked();
  }

  std::int32_t setActive(bool active) override {
    LoopLock lock(hal_.loop);
    if (!connected_ || hal_.broken) return 0;
    return pw_stream_set_active(stream_, active);
  }

  // Read from the mirror, without asking the daemon: a capture stream with ports and no link into
  // them for sourceLostMilliseconds has lost its source (-ENOLINK). A broken connection is the
  // owner's to notice (isConnected), and a stream linked by its owner (a tap) is not judged here.
  std::int32_t status() const override {
    if (!input_ || identity_.placement != Placement::sessionManager) return 0;
    LoopLock lock(hal_.loop);
    const std::uint32_t node = nodeIdLocked();
    if (!connected_ || hal_.broken || node == SPA_ID_INVALID) return 0;
    const bool linked = std::any_of(hal_.graph.links.begin(), hal_.graph.links.end(), [&](const auto& entry) {
      const auto port = hal_.graph.ports.find(entry.second.inputPort);
      return port != hal_.graph.ports.end() && port->second.nodeId == node;
    });
    const std::int64_t now = steadyMilliseconds();
    if (linked) {
      unlinkedSince_ = -1;
      return 0;
    }
    // A session manager that (re)started since is given the whole span to link the stream: restarts
    // in a row leave it unlinked for longer than any one of them takes.
    if (unlinkedSince_ < 0 || unlinkedGeneration_ != hal_.metadataGeneration) {
      unlinkedSince_ = now;
      unlinkedGeneration_ = hal_.metadataGeneration;
    }
    return now - unlinkedSince_ >= sourceLostMilliseconds ? -ENOLINK : 0;
  }

  std::int32_t startLocked() {
    if (connected_) return 0;
    if (hal_.broken) return -EPIPE;
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(endpoint_.sampleRate);
    info.channels = endpoint_.channels;
    if (info.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (info.channels == 2) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (identity_.placement == Placement::sessionManager) {
      flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
    }
    const int result =
        pw_stream_connect(stream_, input_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
    if (result < 0) return result;
    connected_ = true;
    return 0;
  }

  // With the loop lock held: the stream's node once the daemon has announced it, else SPA_ID_INVALID.
  std::uint32_t nodeIdLocked() const { return stream_ != nullptr ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID; }

  // With the loop lock held: waits until the daemon lists ports of the stream's direction, at most
  // portsBoundMilliseconds. 0, -ETIMEDOUT or -EPIPE.
  std::int32_t awaitPortsLocked() {
    const std::int64_t deadline = steadyMilliseconds() + portsBoundMilliseconds;
    for (;;) {
      if (!hal_.roundtripUntilLocked(deadline)) return hal_.broken ? -EPIPE : -ETIMEDOUT;
      const std::uint32_t node = nodeIdLocked();
      const bool ported = std::any_of(hal_.graph.ports.begin(), hal_.graph.ports.end(), [&](const auto& entry) {
        return entry.second.nodeId == node && entry.second.output != input_;
      });
      if (node != SPA_ID_INVALID && ported) return 0;
      if (steadyMilliseconds() >= deadline) return -ETIMEDOUT;
      // Woken by every change of the graph.
      timespec until = loopTime(hal_.loop, deadline);
      pw_thread_loop_timed_wait_full(hal_.loop, &until);
    }
  }

 private:
  static void onProcess(void* data) {
    auto* self = static_cast<PipeWireIoProc*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;
    spa_buffer* spaBuffer = buffer->buffer;
    if (spaBuffer->n_datas > 0 && spaBuffer->datas[0].data != nullptr && spaBuffer->datas[0].chunk != nullptr) {
      spa_data& data0 = spaBuffer->datas[0];
      const std::uint32_t channels = self->endpoint_.channels;
      const std::uint32_t stride = static_cast<std::uint32_t>(sizeof(float)) * channels;
      auto* bytes = static_cast<std::uint8_t*>(data0.data);
      if (self->input_) {
        const std::uint32_t offset = std::min(data0.chunk->offset, data0.maxsize);
        const std::uint32_t size = std::min(data0.chunk->size, data0.maxsize - offset);
        AudioBuffer audio{channels, size, reinterpret_cast<float*>(bytes + offset)};
        self->block_(AudioBufferList(&audio, 1));
      } else {
        std::uint64_t frames = data0.maxsize / stride;
        if (buffer->requested != 0) frames = std::min<std::uint64_t>(frames, buffer->requested);
        const auto size = static_cast<std::uint32_t>(frames * stride);
        AudioBuffer audio{channels, size, reinterpret_cast<float*>(bytes)};
        self->block_(AudioBufferList(&audio, 1));
        data0.chunk->offset = 0;
        data0.chunk->stride = static_cast<std::int32_t>(stride);
        data0.chunk->size = size;
      }
    }
    pw_stream_queue_buffer(self->stream_, buffer);
  }

  PipeWireAudioHal::Impl& hal_;
  bool input_;
  pipewire::StreamEndpoint endpoint_;
  IoBlock block_;
  StreamIdentity identity_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  bool connected_ = false;
  // Since when status() has found the stream without a link into it (steady milliseconds); -1 while
  // linked. Guarded by the loop's lock.
  mutable std::int64_t unlinkedSince_ = -1;
  // The default metadata's generation (a session manager's start) unlinkedSince_ was set in.
  mutable std::uint64_t unlinkedGeneration_ = 0;
};

// A proxy of an object this client created (a link, a node), with its listener. The object belongs
// to this client's connection: destroying the proxy destroys it, and so does the connection's end,
// even when the process dies. With the loop lock held.
struct OwnedObject {
  PipeWireAudioHal::Impl* hal = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  // The daemon removed the object or refused to create it.
  bool gone = false;

  OwnedObject() = default;
  OwnedObject(const OwnedObject&) = delete;
  OwnedObject& operator=(const OwnedObject&) = delete;
  ~OwnedObject() {
    spa_hook_remove(&listener);
    if (proxy != nullptr) pw_proxy_destroy(proxy);
  }
};

// Per-application capture on PipeWire, the stand-in for a process tap.
//
// How it works: the tap owns a capture stream that no session manager takes up (see
// ownLinksMediaClass; its ports come from its own adapter), and links, created by this client, from
// every output port of the tapped playback streams into it; several streams mix at its input ports,
// and the stereo result is mixed down to mono by the block's ring. The tapped streams keep their own
// links to the speakers, so capturing takes nothing away from them.
//
// Muted while tapped, each stream the tap hears is silenced the way the graph allows (one it does not
// hear is left alone: it would be heard nowhere), and the mute is confirmed once no link has taken the
// stream to an output of the user's (a device, or a filter that plays on) for a short window; links to
// recorders and other capture streams stay. A stream the session manager moves is given a private
// null sink of this client as its target in the default metadata: the session manager moves its
// playback there, away from the speakers, while the tap's links keep delivering it. A stream that
// refuses moves (node.dont-reconnect, which a PulseAudio client's "don't move" stream carries, or no
// autoconnect), any stream while no session manager keeps the metadata, and a stream still heard a
// grace after its target was written, has its links to the outputs removed instead (its own volume
// would silence the tap as well: the tap reads the same ports). Once a stream is known not to move
// (it refuses to, it has been moved to the private sink, or the grace passed), every link that takes
// it to an output again (another program's, a patchbay's) is removed as soon as it is seen. Unmuted,
// the stream gets its removed links back, found by the names of their node and ports, made to outlive
// this client, and its own target, which names a device made again by its name. Whenever the graph
// changes (a stream opened by the same process, a link removed or made, a target changed by someone
// else, a session manager that restarted with an empty metadata) the tap re-creates what is missing
// and removes again what it removed; the own targets it holds for later stay. Everything the tap
// adds belongs to this client: the daemon removes the links, the capture stream and the private sink
// when the connection ends, crash included; what it changed in the graph of others (targets, removed
// links) the routing guardian gives back then.
//
// Created, started, changed and destroyed on the owner's thread with the loop lock taken for each
// step; reconcileLocked() runs on the loop thread. The block runs on the realtime data thread.
class PipeWireTap final : public AudioProcessTap, private GraphReconciler {
 public:
  PipeWireTap(PipeWireAudioHal::Impl& hal, TapDescription description, double rate, IoBlock block)
      : hal_(hal),
        description_(std::move(description)),
        rate_(rate),
        privateSinkName_("orvina-line-private-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)),
        capture_(hal, true, pipewire::StreamEndpoint{"", 2, rate}, std::move(block),
                 StreamIdentity{"CallAudioRelay.tap", description_.name, Placement::ownLinks}) {}

  ~PipeWireTap() override {
    LoopLock lock(hal_.loop);
    hal_.reconcilers.erase(this);
    restorePlaybackLocked();
    links_.clear();
    // The targets and links given back reach the daemon before the program may end.
    hal_.roundtripLocked();
  }

  // With the loop lock held. 0 or a negative errno.
  int create() { return capture_.create(); }

  StreamFormat format() const override {
    return StreamFormat{StreamFormat::linearPcm, StreamFormat::flagIsFloat, 32, 2, rate_};
  }

  std::int32_t start() override {
    LoopLock lock(hal_.loop);
    if (const std::int32_t status = capture_.startLocked(); status != 0) return status;
    if (const std::int32_t status = capture_.awaitPortsLocked(); status != 0) return status;
    hal_.reconcilers.insert(this);
    reconcileLocked();
    return 0;
  }

  // A mute is done once no tapped stream has been heard for a window; one that does not take within
  // its bound is undone and fails with -ETIMEDOUT, so that it is never reported while LINE still plays.
  // The answer comes within the bound even when the daemon does not answer at all: the undo is sent
  // then, after what the mute sent, and reaches the daemon whenever it runs again.
  std::int32_t setDescription(const TapDescription& description) override {
    LoopLock lock(hal_.loop);
    if (hal_.broken) return -EPIPE;
    const TapDescription previous = description_;
    description_ = description;
    reconcileLocked();
    const std::int32_t status =
        description.muteBehavior == TapMuteBehavior::unmuted ? (hal_.roundtripLocked() ? 0 : -ETIMEDOUT)
                                                             : confirmSilenceLocked();
    if (status != 0 && previous.muteBehavior != description.muteBehavior) {
      description_ = previous;
      reconcileLocked();
    }
    return status;
  }

 private:
  // A stream held silent while muted, and what it had before.
  struct HeldStream {
    // The session manager moves it: it is sent to the private sink.
    bool moves = false;
    // When it was first muted (steady milliseconds).
    std::int64_t since = 0;
    // The private sink is its target in the metadata of `generation`, written by the tap.
    bool targetWritten = false;
    std::uint64_t generation = 0;
    // The write has not come back from the daemon yet.
    bool awaitingEcho = false;
    // Its own target, given back when unmuted: the first seen, or one someone chose while muted; and
    // the name of the device it named then.
    std::optional<GraphSnapshot::MetadataValue> own;
    std::string ownDevice;
    // It is known not to move (any more): its links to outputs are removed as they are seen, and those
    // removed so far.
    bool unlinking = false;
    std::vector<pipewire::RemovedLink> removed;
  };

  void reconcileLocked() override {
    if (hal_.broken) return;
    const GraphSnapshot& graph = hal_.graph;
    const auto streams = pipewire::tappedStreamsOf(graph, description_.processes);
    reconcileLinksLocked(streams);
    if (description_.muteBehavior != TapMuteBehavior::unmuted) {
      muteLocked(streams);
    } else {
      restorePlaybackLocked();
    }
  }

  void reconcileLinksLocked(const std::vector<std::uint32_t>& streams) {
    const std::uint32_t captureNode = capture_.nodeIdLocked();
    if (captureNode == SPA_ID_INVALID) return;
    const auto wanted = pipewire::tapLinksOf(hal_.graph, streams, captureNode);
    const std::int64_t now = steadyMilliseconds();
    for (auto it = links_.begin(); it != links_.end();) {
      const bool stillWanted = std::find(wanted.begin(), wanted.end(), it->first) != wanted.end();
      const pipewire::GraphLink* link = linkBetween(it->first);
      if (link != nullptr && link->active) attempts_[it->first] = 0;
      // A link that stays paused while both ends run (left so by a session manager restart) is made
      // again: the far end would otherwise lack that channel for good.
      const bool stuck =
          link != nullptr && pipewire::isStuck(hal_.graph, *link, it->first.outputNode, it->first.inputNode, now,
                                               stuckLinkGraceMilliseconds);
      if (!stillWanted || it->second->gone || stuck) {
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& pair : wanted) {
      if (links_.contains(pair) || attempts_[pair] >= maximumAttempts) continue;
      const bool exists = std::any_of(hal_.graph.links.begin(), hal_.graph.links.end(), [&](const auto& link) {
        return link.second.outputPort == pair.outputPort && link.second.inputPort == pair.inputPort;
      });
      if (exists) continue;
      ++attempts_[pair];
      pw_properties* props = linkProperties(pair, false);
      if (props == nullptr) continue;
      if (auto link = createTracked("link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, props)) {
        links_.emplace(pair, std::move(link));
      }
    }
  }

  const pipewire::GraphLink* linkBetween(const pipewire::PortPair& pair) const {
    for (const auto& [id, link] : hal_.graph.links) {
      if (link.outputPort == pair.outputPort && link.inputPort == pair.inputPort) return &link;
    }
    return nullptr;
  }

  // No tapped stream is heard anywhere but at this client's nodes, leaving out those whose tap links
  // the daemon refused for good: muteLocked leaves those alone.
  bool silentLocked() const {
    std::set<pipewire::PortPair> refused;
    for (const auto& [pair, count] : attempts_) {
      if (count >= maximumAttempts && !links_.contains(pair)) refused.insert(pair);
    }
    return pipewire::silentFor(hal_.graph, pipewire::tappedStreamsOf(hal_.graph, description_.processes),
                               capture_.nodeIdLocked(), privateSinkName_, refused);
  }

  // Waits, with the lock held, until the mute has taken: no tapped stream has been heard for the
  // confirmation's window, the session manager having moved the streams, or their links having been
  // removed once moving did not take within the grace. Silence must begin within the bound.
  // 0, -ETIMEDOUT or -EPIPE.
  std::int32_t confirmSilenceLocked() {
    const std::int64_t start = steadyMilliseconds();
    const std::int64_t graceEnds = start + moveGraceMilliseconds;
    pipewire::MuteConfirmation confirmation(start, pipewire::MuteConfirmation::Limits{});
    for (;;) {
      const std::int64_t until = confirmation.lookUntil();
      if (!hal_.roundtripUntilLocked(until)) return hal_.broken ? -EPIPE : -ETIMEDOUT;
      reconcileLocked();
      if (!hal_.roundtripUntilLocked(until)) return hal_.broken ? -EPIPE : -ETIMEDOUT;
      const std::int64_t now = steadyMilliseconds();
      switch (confirmation.observe(silentLocked(), now)) {
        case pipewire::MuteConfirmation::Verdict::confirmed:
          return 0;
        case pipewire::MuteConfirmation::Verdict::timedOut:
          return -ETIMEDOUT;
        case pipewire::MuteConfirmation::Verdict::waiting:
          break;
      }
      // Woken by every change of the graph (after the reconcilers ran), at the latest when the grace
      // or the window ends or the bound passes.
      timespec wake = loopTime(hal_.loop, confirmation.wakeAt(now, graceEnds));
      pw_thread_loop_timed_wait_full(hal_.loop, &wake);
    }
  }

  void muteLocked(const std::vector<std::uint32_t>& streams) {
    pw_metadata* metadata = hal_.defaultsMetadataProxy();
    const std::uint32_t captureNode = capture_.nodeIdLocked();
    const std::int64_t now = steadyMilliseconds();
    for (const std::uint32_t stream : streams) {
      auto found = held_.find(stream);
      const bool added = found == held_.end();
      if (added) {
        // Silenced only while the tap hears it: otherwise it would be heard nowhere.
        if (!pipewire::capturedBy(hal_.graph, stream, captureNode)) continue;
        found = held_.emplace(stream, HeldStream{}).first;
        found->second.moves = metadata != nullptr && !pipewire::refusesMoves(hal_.graph, stream);
        found->second.since = now;
      }
      HeldStream& held = found->second;
      bool changed = added;
      const bool write = held.moves && metadata != nullptr && targetToWriteLocked(stream, held);
      changed = changed || write;
      const bool moved = held.moves && pipewire::playsInto(hal_.graph, stream, privateSinkName_);
      if (!held.unlinking && (!held.moves || moved || now - held.since >= moveGraceMilliseconds)) {
        held.unlinking = true;
      }
      const auto audible = held.unlinking ? hal_.audibleLocked(stream, captureNode, privateSinkName_)
                                          : std::vector<pipewire::LinkOfGraph>{};
      for (const auto& link : audible) {
        const auto removed = pipewire::describeRemoved(hal_.graph, link.ends);
        if (!removed || std::find(held.removed.begin(), held.removed.end(), *removed) != held.removed.end()) continue;
        held.removed.push_back(*removed);
        changed = true;
      }
      // The guardian knows before the daemon does, so no moment exists where only the daemon knows.
      if (changed && hal_.guardian != nullptr) {
        hal_.guardian->hold(
            pipewire::HeldTarget{stream, privateSinkName_, held.own, held.ownDevice, captureNode, held.removed});
      }
      if (write) {
        ensurePrivateSinkLocked();
        pw_metadata_set_property(metadata, stream, "target.object", "Spa:String", privateSinkName_.c_str());
      }
      for (const auto& link : audible) hal_.destroyLinkLocked(link.id);
    }
  }

  // Whether the stream's target must be (re)written to the private sink; keeps the own target to give
  // back up to date.
  bool targetToWriteLocked(std::uint32_t stream, HeldStream& held) {
    const auto target = hal_.graph.streamTargets.find(stream);
    const bool ours = target != hal_.graph.streamTargets.end() && target->second.value == privateSinkName_;
    const bool sameMetadata = held.generation == hal_.metadataGeneration;
    if (ours) {
      held.awaitingEcho = false;
      return false;
    }
    // Our write is still on its way: what the mirror shows predates it.
    if (held.awaitingEcho && sameMetadata) return false;
    const auto current = target == hal_.graph.streamTargets.end()
                             ? std::nullopt
                             : std::optional<GraphSnapshot::MetadataValue>(target->second);
    // The first target seen, or one someone chose while the stream was muted. A metadata that
    // started anew (the session manager restarted) lost our target, not the stream's own.
    if (!held.targetWritten || sameMetadata) {
      held.own = current;
      held.ownDevice = current ? pipewire::targetDeviceOf(hal_.graph, current->value) : std::string();
    }
    held.targetWritten = true;
    held.generation = hal_.metadataGeneration;
    held.awaitingEcho = true;
    return true;
  }

  // The private sink is made anew for each session manager: one that starts while the sink has
  // played waits for it for good (it cannot configure a node that has played before) and links
  // nothing meanwhile. The old sink goes first; the daemon takes both requests in order.
  void ensurePrivateSinkLocked() {
    if (privateSink_ && !privateSink_->gone && privateSinkGeneration_ == hal_.metadataGeneration) return;
    privateSink_.reset();
    privateSinkGeneration_ = hal_.metadataGeneration;
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS, "Audio/Sink", PW_KEY_NODE_NAME,
        privateSinkName_.c_str(), PW_KEY_NODE_DESCRIPTION, "Orvina LINE Private Capture", "audio.position", "[ FL FR ]",
        PW_KEY_NODE_VIRTUAL, "true", PW_KEY_PRIORITY_SESSION, "0", PW_KEY_PRIORITY_DRIVER, "0", PW_KEY_OBJECT_LINGER,
        "false", nullptr);
    privateSink_ = createTracked("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
  }

  // Hands the streams back to where they played before: each target that still names the private
  // sink becomes the stream's own target again (none when it had none), removed links are made again
  // unless the stream is heard somewhere by then, and the private sink goes. After a daemon restart
  // there is nothing to give back on the new daemon, and the guardian forgets the old one's streams
  // all the same.
  void restorePlaybackLocked() {
    const std::uint32_t captureNode = capture_.nodeIdLocked();
    for (const auto& [stream, held] : held_) {
      if (held.targetWritten) {
        hal_.giveBackLocked(stream, privateSinkName_, held.own, held.ownDevice,
                            held.awaitingEcho && held.generation == hal_.metadataGeneration);
      }
      hal_.relinkLocked(stream, held.removed, captureNode, privateSinkName_);
      if (hal_.guardian != nullptr) hal_.guardian->release(stream);
    }
    held_.clear();
    privateSink_.reset();
  }

  // An owned object whose removal (or refusal) marks it gone and has the graph looked at again.
  std::unique_ptr<OwnedObject> createTracked(const char* factory, const char* type, std::uint32_t version,
                                             pw_properties* props) {
    auto object = std::make_unique<OwnedObject>();
    object->hal = &hal_;
    object->proxy = static_cast<pw_proxy*>(pw_core_create_object(hal_.core, factory, type, version, &props->dict, 0));
    pw_properties_free(props);
    if (object->proxy == nullptr) return nullptr;
    static constexpr pw_proxy_events events = [] {
      pw_proxy_events value{};
      value.version = PW_VERSION_PROXY_EVENTS;
      value.removed = &PipeWireTap::onObjectGone;
      value.error = [](void* data, int, int, const char*) { onObjectGone(data); };
      return value;
    }();
    pw_proxy_add_listener(object->proxy, &object->listener, &events, object.get());
    return object;
  }

  static void onObjectGone(void* data) {
    auto* object = static_cast<OwnedObject*>(data);
    object->gone = true;
    object->hal->graphChanged();
  }

  static constexpr int maximumAttempts = 3;
  static constexpr std::int64_t stuckLinkGraceMilliseconds = 2000;
  // How long the session manager is given to move a stream before its links are removed instead (the
  // mute's bound and window are MuteConfirmation's: another program that makes links again shows
  // within the window).
  static constexpr std::int64_t moveGraceMilliseconds = 1000;
  static inline std::atomic<unsigned> serial{0};

  PipeWireAudioHal::Impl& hal_;
  TapDescription description_;
  double rate_;
  std::string privateSinkName_;
  std::map<pipewire::PortPair, std::unique_ptr<OwnedObject>> links_;
  std::map<pipewire::PortPair, int> attempts_;
  std::unique_ptr<OwnedObject> privateSink_;
  // The default metadata's generation the private sink was made for.
  std::uint64_t privateSinkGeneration_ = 0;
  std::map<std::uint32_t, HeldStream> held_;
  PipeWireIoProc capture_;
};

}  // namespace

std::unique_ptr<PipeWireAudioHal> PipeWireAudioHal::connect(std::chrono::seconds timeout) {
  ensurePipeWireInitialised();
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  impl->loop = pw_thread_loop_new("orvina-pipewire", nullptr);
  if (impl->loop == nullptr) return std::unique_ptr<PipeWireAudioHal>(new PipeWireAudioHal(std::move(impl)));
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                 pw_properties_new(PW_KEY_APP_NAME, "CallAudioRelay", nullptr), 0);
  impl->reconcileEvent = pw_loop_add_event(pw_thread_loop_get_loop(impl->loop), &Impl::onReconcile, impl.get());
  impl->reconcileTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(impl->loop),
      [](void* data, std::uint64_t) { static_cast<Impl*>(data)->graphChanged(); }, impl.get());
  if (impl->reconcileTimer != nullptr) {
    timespec second{1, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(impl->loop), impl->reconcileTimer, &second, &second, false);
  }
  if (impl->context == nullptr || pw_thread_loop_start(impl->loop) != 0) {
    return std::unique_ptr<PipeWireAudioHal>(new PipeWireAudioHal(std::move(impl)));
  }
  {
    LoopLock lock(impl->loop);
    impl->connectLocked();
  }
  return std::unique_ptr<PipeWireAudioHal>(new PipeWireAudioHal(std::move(impl)));
}

PipeWireAudioHal::PipeWireAudioHal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireAudioHal::~PipeWireAudioHal() = default;

bool PipeWireAudioHal::isConnected() const {
  if (impl_->loop == nullptr || impl_->context == nullptr) return false;
  LoopLock lock(impl_->loop);
  return impl_->core != nullptr && impl_->registry != nullptr && !impl_->broken;
}

bool PipeWireAudioHal::reconnect() {
  if (impl_->loop == nullptr || impl_->context == nullptr) return false;
  LoopLock lock(impl_->loop);
  // The streams of the old connection hold its core: they go first.
  if (impl_->liveStreams > 0) return false;
  impl_->disconnectLocked();
  impl_->connectLocked();
  return impl_->core != nullptr && impl_->registry != nullptr && !impl_->broken;
}

std::uint64_t PipeWireAudioHal::deviceListVersion() const {
  if (impl_->loop == nullptr) return 0;
  LoopLock lock(impl_->loop);
  return impl_->nodesAndPorts;
}

std::vector<HalDevice> PipeWireAudioHal::devices() const {
  if (!isConnected()) return {};
  return impl_->read([](const GraphSnapshot& graph) { return pipewire::devicesOf(graph); });
}

AudioObjectId PipeWireAudioHal::defaultDevice(bool input) const {
  if (!isConnected()) return 0;
  return impl_->read([input](const GraphSnapshot& graph) { return pipewire::defaultDeviceOf(graph, input); });
}

std::optional<StreamFormat> PipeWireAudioHal::streamFormat(AudioObjectId device, bool input) const {
  if (!isConnected()) return std::nullopt;
  const auto endpoint =
      impl_->read([&](const GraphSnapshot& graph) { return pipewire::endpointOf(graph, device, input); });
  if (!endpoint) return std::nullopt;
  // Streams always exchange native 32-bit floats; PipeWire converts from the device's own format.
  StreamFormat format;
  format.formatId = StreamFormat::linearPcm;
  format.flags = StreamFormat::flagIsFloat;
  format.bitsPerChannel = 32;
  format.channelsPerFrame = endpoint->channels;
  format.sampleRate = endpoint->sampleRate;
  return format;
}

IoProcResult PipeWireAudioHal::createIoProc(AudioObjectId device, bool input, IoBlock block) {
  if (!isConnected()) return {-ECONNREFUSED, nullptr};
  const auto endpoint =
      impl_->read([&](const GraphSnapshot& graph) { return pipewire::endpointOf(graph, device, input); });
  if (!endpoint) return {-ENOENT, nullptr};
  auto proc = std::make_unique<PipeWireIoProc>(
      *impl_, input, *endpoint, std::move(block),
      StreamIdentity{input ? "CallAudioRelay.capture" : "CallAudioRelay.playback", "", Placement::sessionManager});
  int status;
  {
    LoopLock lock(impl_->loop);
    status = proc->create();
  }
  if (status != 0) return {status, nullptr};
  return {0, std::move(proc)};
}

ProcessTapResult PipeWireAudioHal::createProcessTap(const TapDescription& description, IoBlock block) {
  if (!isConnected()) return {-ECONNREFUSED, nullptr};
  const double rate = impl_->read([](const GraphSnapshot& graph) { return graph.defaultRate; });
  auto tap = std::make_unique<PipeWireTap>(*impl_, description, rate, std::move(block));
  int status;
  {
    LoopLock lock(impl_->loop);
    status = tap->create();
  }
  if (status != 0) return {status, nullptr};
  return {0, std::move(tap)};
}

void PipeWireAudioHal::setRoutingGuardian(pipewire::RoutingGuardian* guardian) {
  if (impl_->loop == nullptr) return;
  LoopLock lock(impl_->loop);
  impl_->guardian = guardian;
}

void PipeWireAudioHal::giveBackTargets(const pipewire::HeldTargets& held) {
  if (!isConnected()) return;
  LoopLock lock(impl_->loop);
  if (impl_->roundtripLocked()) impl_->roundtripLocked();
  for (const auto& [stream, target] : held) {
    impl_->giveBackLocked(stream, target.privateSink, target.own, target.ownDevice);
    impl_->relinkLocked(stream, target.removedLinks, target.captureNode, target.privateSink);
  }
  impl_->roundtripLocked();
}

std::vector<HalProcess> PipeWireAudioHal::processes() const {
  if (!isConnected()) return {};
  return impl_->read([](const GraphSnapshot& graph) { return pipewire::processesOf(graph); });
}

}  // namespace orvina::relay
