// quva-frame-reader: reads OrvinaQuvaVideo's frame channel (its descriptor 3, given here as standard
// input or a path) to its end and writes the camera ("input") and generated ("remote") frames as
// PNG pictures into a folder. At the end prints one JSON line: the folder, the packets seen per
// kind and the pictures written. Exits with status 1 when the channel carries something that is not
// a packet, 2 for a bad command line.

#include "FrameReader/PictureFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: quva-frame-reader --out FOLDER [--input PATH] [--interval-ms N] [--max-per-kind N]\n"
    "  reads frame packets from PATH (default: standard input) until its end\n";

// Returns the exit status for `main` to pass on, so a bad command line ends before any folder is
// made.
int usageError(std::string_view problem) {
  std::cerr << "quva-frame-reader: " << problem << "\n" << kUsage;
  return 2;
}

// `stoll` stops at the first character that is not a digit, so `used` shows leftovers: "250ms"
// uses 3 of 5 characters and is refused. Empty text and numbers too large for `long long` make it
// throw, which also counts as no number.
std::optional<long long> wholeNumber(const std::string& text, long long low, long long high) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size() || value < low || value > high) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string input = "-";
  orvina::frame_reader::PictureFolder::Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string_view flag = argv[index];
    if (flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Every option except `--help` takes a value, so this comes before the name is looked at: a
    // lone unknown option at the end is reported as missing its value.
    if (index + 1 >= argc) return usageError("missing value after " + std::string(flag));
    const std::string value = argv[++index];
    if (flag == "--out") {
      folder = value;
    } else if (flag == "--input") {
      input = value;
    } else if (flag == "--interval-ms") {
      const auto number = wholeNumber(value, 0, 3'600'000);
      if (!number) return usageError("--interval-ms must be 0 to 3600000");
      options.intervalMs = *number;
    } else if (flag == "--max-per-kind") {
      // With 0 no pictures are written, but the packets are still counted for the summary.
      const auto number = wholeNumber(value, 0, 1'000'000);
      if (!number) return usageError("--max-per-kind must be 0 to 1000000");
      options.maximumPerKind = std::size_t(*number);
    } else {
      return usageError("unknown option " + std::string(flag));
    }
  }
  if (folder.empty()) return usageError("--out is required");

  const int source = input == "-" ? STDIN_FILENO : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    std::cerr << "quva-frame-reader: cannot open " << input << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // Held in an optional so that it can be built inside the `try` and still be used after it; the
  // class cannot be copied or moved out.
  std::optional<orvina::frame_reader::PictureFolder> pictures;
  try {
    pictures.emplace(folder, options);
  } catch (const std::exception& error) {
    std::cerr << "quva-frame-reader: " << error.what() << "\n";
    return 1;
  }

  orvina::frame_reader::FramePacketStream stream;
  // The chunk size is independent of the packet size: a larger packet gathers in the stream over
  // several reads, and one read may hold many small packets.
  std::vector<std::uint8_t> chunk(1 << 20);
  for (;;) {
    const ssize_t count = ::read(source, chunk.data(), chunk.size());
    // A signal can interrupt the read before any data arrives; that is neither an error nor the
    // end.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      std::cerr << "quva-frame-reader: read failed: " << std::strerror(errno) << "\n";
      return 1;
    }
    if (count == 0) break;
    // All complete packets are taken out before the next read, so only the start of an unfinished
    // one is carried over.
    stream.append({chunk.data(), std::size_t(count)});
    while (auto packet = stream.next()) pictures->offer(*packet);
    // Checked after the loop above, because `next` returns nothing both when it needs more bytes
    // and when the stream has failed. Pictures from packets before the bad one are already on
    // disk, but no summary is printed.
    if (stream.error()) {
      std::cerr << "quva-frame-reader: the channel carries " << *stream.error() << "; stopped reading\n";
      return 1;
    }
  }

  // `cutOffBytes` is above 0 when the input ended inside a packet. That is only reported; the exit
  // status depends on failed writes alone.
  nlohmann::json summary{{"folder", std::filesystem::absolute(pictures->folder()).string()},
                         {"packets", pictures->packets()},
                         {"written", pictures->written()},
                         {"cutOffBytes", stream.pendingBytes()},
                         {"failedWrites", pictures->failedWrites()}};
  std::cout << summary.dump() << std::endl;
  return pictures->failedWrites() == 0 ? 0 : 1;
}
