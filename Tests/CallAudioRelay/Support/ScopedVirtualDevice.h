#pragma once

#include <memory>
#include <string>

namespace orvina::relay::testing {

// Creates the relay's own virtual audio device on the running PipeWire daemon (a duplex null sink
// named as scripts/virtual-audio.sh names it) and removes it on destruction: the node belongs to this
// object's own connection. Test code; one thread.
class ScopedVirtualDevice {
 public:
  ScopedVirtualDevice(const std::string& uid, const std::string& name);
  ~ScopedVirtualDevice();
  ScopedVirtualDevice(const ScopedVirtualDevice&) = delete;
  ScopedVirtualDevice& operator=(const ScopedVirtualDevice&) = delete;

  // The daemon confirmed the node.
  bool created() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvina::relay::testing
