/*
 * Answers questions about the PipeWire graph by scanning the JSON array that one pw-dump run
 * printed, and runs helper commands in the background. Each lookup walks the stored objects,
 * filters them by interface type and reads their info or props with defaults, so missing data
 * turns into 0 or empty text. Nothing is refreshed after the dump is taken; seeing a later graph
 * needs a new one.
 */
#include "Support/GraphDump.h"

#include "Support/PulseLineCall.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>

extern char** environ;

namespace orvina::relay::testing {

namespace {

// Strings come back without JSON quotes and other values as their JSON text, so a numeric 48 can
// be matched with "48". Null becomes empty.
std::string text(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();
}

// The fallback object is static so that a reference to it stays valid after the return. Any other
// result points into the argument and lives only as long as that does.
const json::Json& propsOf(const json::Json& object) {
  static const json::Json none = json::Json::object();
  const auto info = object.find("info");
  if (info == object.end() || !info->is_object()) return none;
  const auto props = info->find("props");
  return props == info->end() || !props->is_object() ? none : *props;
}

bool isA(const json::Json& object, const char* type) {
  return object.value("type", "") == std::string("PipeWire:Interface:") + type;
}

std::uint32_t idOf(const json::Json& object) { return object.value("id", 0u); }

}  // namespace

GraphDump GraphDump::take() {
  GraphDump dump;
  const auto parsed = json::parse(PulseLineCall::run("pw-dump 2>/dev/null"));
  // On a failed parse or a non-array result the dump keeps its empty array, and later lookups
  // simply find nothing.
  if (parsed && parsed->is_array()) dump.objects_ = *parsed;
  return dump;
}

const json::Json* GraphDump::object(std::uint32_t id) const {
  for (const auto& object : objects_) {
    if (idOf(object) == id) return &object;
  }
  return nullptr;
}

std::uint32_t GraphDump::node(const std::string& key, const std::string& value) const {
  for (const auto& object : objects_) {
    if (!isA(object, "Node")) continue;
    const auto& props = propsOf(object);
    if (const auto found = props.find(key); found != props.end() && text(*found) == value) return idOf(object);
  }
  return 0;
}

std::vector<std::uint32_t> GraphDump::ports(std::uint32_t node, bool output) const {
  // The map sorts by port.id, not by dump order: object 61 with port.id 1 and object 60 with
  // port.id 0 give {60, 61}. Ports sharing a port.id collapse to the last one seen.
  std::map<long, std::uint32_t> byPortId;
  for (const auto& object : objects_) {
    if (!isA(object, "Port")) continue;
    const auto& props = propsOf(object);
    if (props.value("node.id", 0u) != node || props.value("port.direction", "") != (output ? "out" : "in")) continue;
    byPortId[props.value("port.id", 0L)] = idOf(object);
  }
  std::vector<std::uint32_t> ids;
  for (const auto& [portId, id] : byPortId) ids.push_back(id);
  return ids;
}

std::vector<std::uint32_t> GraphDump::linkedFrom(std::uint32_t node) const {
  std::vector<std::uint32_t> peers;
  for (const auto& object : objects_) {
    if (!isA(object, "Link")) continue;
    const auto info = object.value("info", json::Json::object());
    if (info.value("output-node-id", 0u) == node) peers.push_back(info.value("input-node-id", 0u));
  }
  return peers;
}

std::string GraphDump::property(std::uint32_t node, const std::string& key) const {
  const json::Json* found = object(node);
  if (found == nullptr) return {};
  const auto& props = propsOf(*found);
  const auto value = props.find(key);
  return value == props.end() ? std::string() : text(*value);
}

std::string GraphDump::describeLinks() const {
  // Falls back to media.name when node.name is empty; the id is always appended, so nodes with
  // equal names stay distinguishable.
  const auto name = [&](std::uint32_t id) {
    std::string named = property(id, "node.name");
    if (named.empty()) named = property(id, "media.name");
    return named + "#" + std::to_string(id);
  };
  std::string out;
  for (const auto& object : objects_) {
    if (!isA(object, "Link")) continue;
    const auto info = object.value("info", json::Json::object());
    out += name(info.value("output-node-id", 0u)) + " -> " + name(info.value("input-node-id", 0u)) + "\n";
  }
  return out;
}

BackgroundCommand::BackgroundCommand(const std::string& line) {
  // Local copies, because argv takes pointers to mutable characters.
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string command = line;
  char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group whose id is its own pid, which the destructor relies
  // on.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (::posix_spawn(&pid_, shell.c_str(), nullptr, &attributes, argv, environ) != 0) pid_ = 0;
  posix_spawnattr_destroy(&attributes);
}

BackgroundCommand::~BackgroundCommand() {
  // Without this guard a failed spawn would call kill with 0, signalling the test's own process
  // group. The negative pid below reaches the shell and whatever it started in that group; waitpid
  // then blocks until the shell exits and reaps it.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace orvina::relay::testing
