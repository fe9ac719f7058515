/*
 * Turns selected frame packets into numbered PNG files. `offer` counts each packet by kind, then
 * lets it through only if its kind has a picture name, the bound is not reached and enough packet
 * time has passed. `writePicture` encodes it through `PngSink` into a partial file and renames
 * that into place. File operations on pictures go through the descriptor opened in the
 * constructor, not through the path.
 */
#include "FrameReader/PictureFolder.h"

#include <stb_image_write.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace orvina::frame_reader {

namespace {

std::optional<double> receivedAt(const nlohmann::json& header) {
  const auto found = header.find("receivedAtMs");
  if (found == header.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// Where stb's encoder writes: one descriptor, and whether every write went through.
struct PngSink {
  int descriptor = -1;
  bool failed = false;

  // stb's callback returns nothing, so a failure is remembered in the sink and later calls then
  // write nothing. One `write` may take only part of the data, hence the loop; an interrupted one
  // is tried again.
  static void write(void* context, void* data, int size) {
    auto& sink = *static_cast<PngSink*>(context);
    const auto* bytes = static_cast<const char*>(data);
    for (std::size_t left = std::size_t(size); left > 0 && !sink.failed;) {
      const ssize_t written = ::write(sink.descriptor, bytes, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        sink.failed = true;
        break;
      }
      bytes += written;
      left -= std::size_t(written);
    }
  }
};

}  // namespace

PictureFolder::PictureFolder(std::filesystem::path folder, Options options)
    : folder_(std::move(folder)), options_(options) {
  std::filesystem::create_directories(folder_);
  // If this fails the constructor throws and the destructor does not run, so `close` is never
  // given -1.
  folderDescriptor_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderDescriptor_ < 0) {
    throw std::filesystem::filesystem_error("cannot open the picture folder", folder_,
                                            std::error_code(errno, std::generic_category()));
  }
}

PictureFolder::~PictureFolder() { ::close(folderDescriptor_); }

bool PictureFolder::writePicture(const std::string& name, const FramePacket& packet) {
  std::string partial;
  int descriptor = -1;
  // A name someone else holds (a planted link too) is never opened: the next one is tried.
  for (int attempt = 0; attempt < 8 && descriptor < 0; ++attempt) {
    // `partials_` grows on each attempt, so a retry gets a new name, such as
    // ".camera-0001.png.4242.1.partial" and then the same with 2. Only an existing name is worth
    // another try; other errors give up.
    partial = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(++partials_) + ".partial";
    descriptor = ::openat(folderDescriptor_, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0 && errno != EEXIST) return false;
  }
  if (descriptor < 0) return false;
  PngSink sink{descriptor};
  const bool encoded = stbi_write_png_to_func(&PngSink::write, &sink, packet.width, packet.height, 4,
                                              packet.pixels.data(), packet.stride) != 0;
  // Closed before the rename, and its result counts, because some file systems report a write
  // error only here. The rename runs only when all steps before it succeeded, so a half-written
  // picture does not take the final name.
  const bool closed = ::close(descriptor) == 0;
  if (!encoded || sink.failed || !closed ||
      ::renameat(folderDescriptor_, partial.c_str(), folderDescriptor_, name.c_str()) != 0) {
    ::unlinkat(folderDescriptor_, partial.c_str(), 0);
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> PictureFolder::offer(const FramePacket& packet) {
  const std::string kind = packet.kind();
  // Known kinds are looked up first, so they keep counting when the map is full. The shared name
  // can come on top of `kMaxKinds`, which makes 17 entries at most.
  if (const auto known = packets_.find(kind); known != packets_.end()) {
    ++known->second;
  } else if (packets_.size() < kMaxKinds && kind.size() <= kMaxKindBytes) {
    packets_.emplace(kind, 1);
  } else {
    ++packets_[std::string(kOtherKinds)];
  }
  const char* name = kind == "input" ? "camera" : kind == "remote" ? "generated" : nullptr;
  if (name == nullptr) return std::nullopt;
  auto& count = written_[name];
  if (count >= options_.maximumPerKind) return std::nullopt;
  // Packets without a time are all written (up to the bound).
  if (const auto at = receivedAt(packet.header)) {
    // With an interval of 250, after a picture at 1000 a packet at 1200 is skipped and one at 1250
    // passes. A time before the last one is skipped too. The time is noted before writing, so a
    // failed write also uses up its interval.
    const auto last = lastWrittenAt_.find(name);
    if (last != lastWrittenAt_.end() && *at - last->second < double(options_.intervalMs)) return std::nullopt;
    lastWrittenAt_[name] = *at;
  }
  const auto muted = packet.header.find("cameraMuted");
  const bool isMuted = muted != packet.header.end() && muted->is_boolean() && muted->get<bool>();
  char file[64];
  // `count` grows only after a successful write, so a failed picture's number is used again and
  // the series has no gaps. Four digits are a minimum width, not a limit.
  std::snprintf(file, sizeof file, "%s-%04llu%s.png", name, static_cast<unsigned long long>(count + 1),
                isMuted ? "-muted" : "");
  if (!writePicture(file, packet)) {
    ++failedWrites_;
    return std::nullopt;
  }
  ++count;
  return folder_ / file;
}

}  // namespace orvina::frame_reader
