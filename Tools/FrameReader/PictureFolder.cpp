#include "FrameReader/PictureFolder.h"

#include <stb_image_write.h>

#include <cstdio>

namespace orvina::frame_reader {

namespace {

std::optional<double> receivedAt(const nlohmann::json& header) {
  const auto found = header.find("receivedAtMs");
  if (found == header.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace

bool writeRgbaPng(const std::filesystem::path& path, std::int32_t width, std::int32_t height, std::int32_t stride,
                  const std::uint8_t* pixels) {
  return stbi_write_png(path.c_str(), width, height, 4, pixels, stride) != 0;
}

PictureFolder::PictureFolder(std::filesystem::path folder, Options options)
    : folder_(std::move(folder)), options_(options) {
  std::filesystem::create_directories(folder_);
}

std::optional<std::filesystem::path> PictureFolder::offer(const FramePacket& packet) {
  const std::string kind = packet.kind();
  ++packets_[kind];
  const char* name = kind == "input" ? "camera" : kind == "remote" ? "generated" : nullptr;
  if (name == nullptr) return std::nullopt;
  auto& count = written_[name];
  if (count >= options_.maximumPerKind) return std::nullopt;
  // Packets without a time are all written (up to the bound).
  if (const auto at = receivedAt(packet.header)) {
    const auto last = lastWrittenAt_.find(name);
    if (last != lastWrittenAt_.end() && *at - last->second < double(options_.intervalMs)) return std::nullopt;
    lastWrittenAt_[name] = *at;
  }
  const auto muted = packet.header.find("cameraMuted");
  const bool isMuted = muted != packet.header.end() && muted->is_boolean() && muted->get<bool>();
  char file[64];
  std::snprintf(file, sizeof file, "%s-%04llu%s.png", name, static_cast<unsigned long long>(count + 1),
                isMuted ? "-muted" : "");
  const auto path = folder_ / file;
  if (!writeRgbaPng(path, packet.width, packet.height, packet.stride, packet.pixels.data())) {
    ++failedWrites_;
    return std::nullopt;
  }
  ++count;
  return path;
}

}  // namespace orvina::frame_reader
