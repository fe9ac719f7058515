#pragma once

#include "FrameReader/FramePacketStream.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvina::frame_reader {

// Writes frame packets as PNG pictures a person can look at: "input" packets (the camera) as
// camera-0001.png, camera-0002.png..., "remote" packets (the generated video) as
// generated-0001.png... ("-muted" added while the camera was muted). Of each kind at most one picture
// per `interval` of the packets' own "receivedAtMs" and at most `maximumPerKind` in all, so a long
// session neither floods the disk nor holds up the reader. Packets of other kinds are counted only,
// under at most kMaxKinds names; further kinds, and names longer than kMaxKindBytes, are counted
// together under kOtherKinds, so that what the channel names costs bounded memory.
//
// A picture is written under a fresh name in the folder (created exclusively, so never through a
// link) and then renamed over its own name: whatever was planted there, a link included, is
// replaced, never written through. The folder is opened once; later changes to its path do not
// redirect the pictures. One thread.
class PictureFolder {
 public:
  static constexpr std::size_t kMaxKinds = 16;
  static constexpr std::size_t kMaxKindBytes = 64;
  static constexpr std::string_view kOtherKinds = "(other)";

  struct Options {
    std::int64_t intervalMs = 250;
    std::size_t maximumPerKind = 200;
  };

  // Creates `folder` when missing; throws std::filesystem::filesystem_error when it cannot, or
  // cannot open it.
  PictureFolder(std::filesystem::path folder, Options options);
  ~PictureFolder();
  PictureFolder(const PictureFolder&) = delete;
  PictureFolder& operator=(const PictureFolder&) = delete;

  // The picture written for `packet`; none when it was skipped or could not be written.
  std::optional<std::filesystem::path> offer(const FramePacket& packet);

  const std::filesystem::path& folder() const { return folder_; }
  // Packets seen per header kind ("" for none) and pictures written per picture name ("camera",
  // "generated").
  const std::map<std::string, std::uint64_t>& packets() const { return packets_; }
  const std::map<std::string, std::uint64_t>& written() const { return written_; }
  std::uint64_t failedWrites() const { return failedWrites_; }

 private:
  // Writes RGBA rows (`stride` bytes each) as the PNG picture `name` in the folder; false when it
  // cannot.
  bool writePicture(const std::string& name, const FramePacket& packet);

  std::filesystem::path folder_;
  int folderDescriptor_ = -1;
  Options options_;
  std::map<std::string, std::uint64_t> packets_;
  std::map<std::string, std::uint64_t> written_;
  std::map<std::string, double> lastWrittenAt_;
  std::uint64_t failedWrites_ = 0;
  std::uint64_t partials_ = 0;  // names the fresh files apart
};

}  // namespace orvina::frame_reader
