#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace orvina::platform {

// The video device nodes under `devices`: character devices named "video" followed by digits, in
// name order. Thread-safe; reads the directory afresh on every call.
std::vector<std::filesystem::path> listVideoDeviceNodes(const std::filesystem::path& devices = "/dev");

// Whether at least one of `nodes` opens for reading and writing (each is closed again at once; no
// stream is started). Thread-safe.
bool canOpenAnyForReadWrite(std::span<const std::filesystem::path> nodes);

}  // namespace orvina::platform
