#pragma once

#include "Platform/Json/JsonText.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvina::relay::testing {

// The objects of the session's PipeWire daemon as `pw-dump` printed them at one moment: how the tests
// see which nodes, ports and links the graph holds without trusting the relay's own mirror of it.
// A value; test code.
class GraphDump {
 public:
  // Runs pw-dump; empty when it cannot.
  static GraphDump take();

  // The first node whose property `key` has the text `value`; 0 when there is none.
  std::uint32_t node(const std::string& key, const std::string& value) const;
  // The ids of a node's output (or input) ports, in the order of their port.id.
  std::vector<std::uint32_t> ports(std::uint32_t node, bool output) const;
  // The nodes that links from `node`'s output ports reach, once per link.
  std::vector<std::uint32_t> linkedFrom(std::uint32_t node) const;
  // The text of a node's property; empty when there is none.
  std::string property(std::uint32_t node, const std::string& key) const;
  // Every link as "output node -> input node" by their names, for a failure's message.
  std::string describeLinks() const;

 private:
  const json::Json* object(std::uint32_t id) const;
  json::Json objects_ = json::Json::array();
};

// A shell command line run in a process group of its own until the object is destroyed: a tool of
// the session (pw-link, pw-record) standing in for another program on the desktop. Test code.
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::string& line);
  ~BackgroundCommand();
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace orvina::relay::testing
