#pragma once

#include "FrameReader/FramePacketStream.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvina::frame_reader {

// Writes frame packets as PNG pictures a person can look at: "input" packets (the camera) as
// camera-0001.png, camera-0002.png..., "remote" packets (the generated video) as
// generated-0001.png... ("-muted" added while the camera was muted). Of each kind at most one picture
// per `interval` of the packets' own "receivedAtMs" and at most `maximumPerKind` in all, so a long
// session neither floods the disk nor holds up the reader. Packets of other kinds are counted only.
// One thread.
class PictureFolder {
 public:
  struct Options {
    std::int64_t intervalMs = 250;
    std::size_t maximumPerKind = 200;
  };

  // Creates `folder` when missing; throws std::filesystem::filesystem_error when it cannot.
  PictureFolder(std::filesystem::path folder, Options options);

  // The picture written for `packet`; none when it was skipped or could not be written.
  std::optional<std::filesystem::path> offer(const FramePacket& packet);

  const std::filesystem::path& folder() const { return folder_; }
  // Packets seen per header kind ("" for none) and pictures written per picture name ("camera",
  // "generated").
  const std::map<std::string, std::uint64_t>& packets() const { return packets_; }
  const std::map<std::string, std::uint64_t>& written() const { return written_; }
  std::uint64_t failedWrites() const { return failedWrites_; }

 private:
  std::filesystem::path folder_;
  Options options_;
  std::map<std::string, std::uint64_t> packets_;
  std::map<std::string, std::uint64_t> written_;
  std::map<std::string, double> lastWrittenAt_;
  std::uint64_t failedWrites_ = 0;
};

// Writes tightly packed or strided RGBA rows as a PNG file; false when it cannot be written.
bool writeRgbaPng(const std::filesystem::path& path, std::int32_t width, std::int32_t height, std::int32_t stride,
                  const std::uint8_t* pixels);

}  // namespace orvina::frame_reader
