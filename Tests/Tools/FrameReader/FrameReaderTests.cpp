// The frame reader on packets the video program's own builder makes: split in any chunks, broken
// streams stopped, pictures written a person can open.

#include "FrameReader/FramePacketStream.h"
#include "FrameReader/PictureFolder.h"

#include "OrvinaQuvaVideo/Frames/FramePacket.h"
#include "Platform/Media/SyntheticCamera.h"
#include "Support/TestFolders.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstring>
#include <fstream>

namespace orvina::frame_reader {
namespace {

using json::OrderedJson;

// Copies the bytes, since a span only borrows them and the packets are kept in a vector.
std::vector<std::uint8_t> bytesOf(std::span<const std::uint8_t> packet) { return {packet.begin(), packet.end()}; }

platform::PixelBuffer cameraPicture(std::int32_t width, std::int32_t height, std::uint64_t index) {
  platform::MutablePixelBuffer picture(platform::PixelFormat::nv12VideoRange, width, height);
  platform::drawSyntheticCameraFrame(picture, index);
  return std::move(picture).freeze();
}

// A generated frame, its muted twin and a camera packet, as the program writes them.
std::vector<std::vector<std::uint8_t>> programPackets() {
  video::FramePacketBuilder builder;
  std::vector<std::vector<std::uint8_t>> packets;
  packets.push_back(bytesOf(*builder.build(
      cameraPicture(64, 36, 1),
      OrderedJson{{"sessionId", "s"}, {"generation", 1}, {"kind", "remote"}, {"frameId", 1}, {"receivedAtMs", 1000.5},
                  {"cameraMuted", false}},
      std::nullopt)));
  // The last argument has the 96x54 picture scaled to a width of 32, which gives a height of 32 *
  // 54 / 96 = 18. The other two packets pass no width.
  packets.push_back(bytesOf(*builder.build(
      cameraPicture(96, 54, 2),
      OrderedJson{{"kind", "input"}, {"sessionId", "s"}, {"generation", 1}, {"frameId", 1}, {"receivedAtMs", 1001.0}},
      32)));
  packets.push_back(bytesOf(*builder.build(
      cameraPicture(64, 36, 3),
      OrderedJson{{"sessionId", "s"}, {"generation", 1}, {"kind", "remote"}, {"frameId", 2}, {"receivedAtMs", 1400.0},
                  {"cameraMuted", true}},
      std::nullopt)));
  return packets;
}

// Feeds the channel in pieces of `chunk` bytes, the last one possibly shorter, and takes out every
// finished packet after each piece. It also expects that no error arose and no byte was left over,
// so the channel must end on a packet boundary. `chunk` must not be zero, or the loop would not
// advance.
std::vector<FramePacket> readAll(const std::vector<std::uint8_t>& channel, std::size_t chunk) {
  FramePacketStream stream;
  std::vector<FramePacket> packets;
  for (std::size_t offset = 0; offset < channel.size(); offset += chunk) {
    const auto size = std::min(chunk, channel.size() - offset);
    stream.append({channel.data() + offset, size});
    while (auto packet = stream.next()) packets.push_back(std::move(*packet));
  }
  EXPECT_FALSE(stream.error());
  EXPECT_EQ(stream.pendingBytes(), 0u);
  return packets;
}

TEST(FramePacketStreamTest, ChunksOfAnySizeGiveThePacketsTheProgramWrote) {
  const auto packets = programPackets();
  std::vector<std::uint8_t> channel;
  for (const auto& packet : packets) channel.insert(channel.end(), packet.begin(), packet.end());
  // One piece holding everything tests several packets arriving at once. Single bytes and sevens
  // split the two four-byte lengths at the front of a packet, so the stream has to wait for the
  // rest of a number.
  for (const std::size_t chunk : {channel.size(), std::size_t(1), std::size_t(7), std::size_t(4096)}) {
    const auto read = readAll(channel, chunk);
    ASSERT_EQ(read.size(), 3u) << chunk;
    EXPECT_EQ(read[0].kind(), "remote");
    EXPECT_EQ(read[1].kind(), "input");
    EXPECT_EQ(read[1].width, 32);
    EXPECT_EQ(read[1].height, 18);
    EXPECT_EQ(read[1].stride, 32 * 4);
    for (std::size_t index = 0; index < read.size(); ++index) {
      const auto& original = packets[index];
      // Pixels come last in a packet, so the original's tail of the same size is what the reader
      // should have returned.
      const std::vector<std::uint8_t> pixels(original.end() - std::ptrdiff_t(read[index].pixels.size()), original.end());
      EXPECT_EQ(read[index].pixels, pixels) << chunk << " " << index;
    }
  }
}

TEST(FramePacketStreamTest, AViewHoldsWhatTheCopyHolds) {
  std::vector<std::uint8_t> channel;
  for (const auto& packet : programPackets()) channel.insert(channel.end(), packet.begin(), packet.end());
  // Two streams get the same bytes because taking a packet consumes it, so one stream could not
  // give it both ways.
  FramePacketStream copies;
  FramePacketStream views;
  copies.append(channel);
  views.append(channel);
  for (int index = 0; index < 3; ++index) {
    const auto copy = copies.next();
    const auto view = views.nextView();
    ASSERT_TRUE(copy && view) << index;
    EXPECT_EQ(view->header, copy->header);
    EXPECT_EQ(view->width, copy->width);
    EXPECT_EQ(view->height, copy->height);
    EXPECT_EQ(view->stride, copy->stride);
    EXPECT_EQ(std::vector<std::uint8_t>(view->pixels.begin(), view->pixels.end()), copy->pixels);
  }
  EXPECT_FALSE(views.nextView());
  EXPECT_EQ(views.pendingBytes(), 0u);
}

// Lays out a packet by hand: header length and pixel length as little-endian 32-bit numbers, then
// the header, then zeroed pixels. A length of 16 becomes the bytes 16, 0, 0, 0. `headerLength` is
// written as given, not taken from `header`, so a case can announce a header that does not follow.
std::vector<std::uint8_t> rawPacket(std::uint32_t headerLength, const std::string& header, std::uint32_t pixelBytes) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t value : {headerLength, pixelBytes}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(std::uint8_t(value >> shift));
  }
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.resize(bytes.size() + pixelBytes, 0);
  return bytes;
}

TEST(FramePacketStreamTest, AStreamThatCannotBePacketsStopsForGood) {
  // Valid with 16 bytes of pixels: a stride of 8 times a height of 2.
  const std::string good = R"({"width":2,"height":2,"stride":8})";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Each row breaks one rule and keeps the rest plausible. With a stride of 4, the 8 pixel bytes
  // do match 4 * 2, so only the check against a width of 2 * 4 = 8 bytes can refuse it. The row
  // with 12 pixel bytes has a good header that calls for 16. The oversized header is announced but
  // absent, so its length alone must be enough to stop the stream.
  const Case cases[] = {
      {"empty header", rawPacket(0, "", 16)},
      {"header past the bound", rawPacket(FramePacketStream::kMaximumHeaderBytes + 1, "", 0)},
      {"pixels past the bound", rawPacket(std::uint32_t(good.size()), good, 0)},
      {"header not JSON", rawPacket(5, "{\"wid", 16)},
      {"header an array", rawPacket(7, "[2,2,8]", 16)},
      {"no stride", rawPacket(22, R"({"width":2,"height":2})", 16)},
      {"stride below the width", rawPacket(33, R"({"width":2,"height":2,"stride":4})", 8)},
      {"pixels not matching the geometry", rawPacket(std::uint32_t(good.size()), good, 12)},
  };
  for (auto row : cases) {
    if (std::string_view(row.name) == "pixels past the bound") {
      // Overwrites bytes 4 to 7, the pixel length, in this copy of the row. The size is only
      // announced, so the test need not allocate that many bytes and the stream must refuse
      // without waiting for them.
      const std::uint32_t huge = FramePacketStream::kMaximumPixelBytes + 1;
      for (int shift = 0; shift < 32; shift += 8) row.bytes[std::size_t(4 + shift / 8)] = std::uint8_t(huge >> shift);
    }
    FramePacketStream stream;
    stream.append(row.bytes);
    EXPECT_FALSE(stream.next()) << row.name;
    ASSERT_TRUE(stream.error()) << row.name;
    // This packet is valid by itself, so only the earlier error can keep next() from returning it.
    stream.append(rawPacket(std::uint32_t(good.size()), good, 16));
    EXPECT_FALSE(stream.next()) << row.name << ": nothing after the error";
  }
}

TEST(PictureFolderTest, WritesCameraAndGeneratedPicturesAtMostOncePerIntervalAndUpToTheBound) {
  const auto folder = testing::freshTestFolder("picture-folder");
  PictureFolder pictures(folder / "pictures", {.intervalMs = 300, .maximumPerKind = 2});
  const auto packets = programPackets();
  std::vector<FramePacket> read;
  // Each packet gets a stream of its own, and at(0) throws if that stream yields nothing.
  for (const auto& packet : packets) read.push_back(readAll(packet, packet.size()).at(0));

  auto remote = read[0];
  EXPECT_EQ(pictures.offer(remote), folder / "pictures" / "generated-0001.png");
  remote.header["receivedAtMs"] = 1200.0;  // within 300 ms of the last
  EXPECT_FALSE(pictures.offer(remote));
  // Taken only 0.5 ms after the first generated picture, so the interval and the numbering run
  // separately for each kind.
  EXPECT_EQ(pictures.offer(read[1]), folder / "pictures" / "camera-0001.png");
  // 1400 is 399.5 ms after the picture written at 1000.5 but only 200 ms after the refused offer
  // at 1200. Accepting it shows that the interval runs from the last picture written, not the last
  // one offered.
  EXPECT_EQ(pictures.offer(read[2]), folder / "pictures" / "generated-0002-muted.png");
  // Far beyond the interval, so only the bound can refuse this one.
  remote.header["receivedAtMs"] = 5000.0;
  EXPECT_FALSE(pictures.offer(remote)) << "the bound of two pictures per kind";
  auto other = read[1];
  other.header["kind"] = "diagnostic";
  EXPECT_FALSE(pictures.offer(other));
  // Refused offers count as packets too: four remote ones came in and two were written. The
  // unknown kind is counted here but gets no entry among the written pictures.
  EXPECT_EQ(pictures.packets(), (std::map<std::string, std::uint64_t>{{"remote", 4}, {"input", 1}, {"diagnostic", 1}}));
  EXPECT_EQ(pictures.written(), (std::map<std::string, std::uint64_t>{{"generated", 2}, {"camera", 1}}));

  int width = 0, height = 0, channels = 0;
  const auto path = (folder / "pictures" / "camera-0001.png").string();
  // Asks for four channels whatever the file holds, so the decoded bytes line up with the packet's
  // four bytes per pixel in the comparison below.
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(stbi_load(path.c_str(), &width, &height, &channels, 4), stbi_image_free);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 18);
  EXPECT_EQ(std::memcmp(decoded.get(), read[1].pixels.data(), read[1].pixels.size()), 0) << "the packet's pixels";
  std::filesystem::remove_all(folder);
}

// Someone who can write into the output folder plants links under the next pictures' names: the
// pictures replace the links, and what the links point at is left alone.
TEST(PictureFolderTest, APlantedLinkIsReplacedNeverWrittenThrough) {
  const auto folder = testing::freshTestFolder("picture-folder-links");
  const auto victim = folder / "victim.txt";
  { std::ofstream(victim) << "precious"; }
  std::filesystem::create_directories(folder / "pictures");
  std::filesystem::create_symlink(victim, folder / "pictures" / "camera-0001.png");
  // This link dangles: writing through it would create missing.txt, which the test later checks is
  // absent.
  std::filesystem::create_symlink(folder / "missing.txt", folder / "pictures" / "generated-0001.png");
  // No interval and room for four of a kind, so all three packets are written and both planted
  // names are used.
  PictureFolder pictures(folder / "pictures", {.intervalMs = 0, .maximumPerKind = 4});
  const auto packets = programPackets();
  for (const auto& packet : packets) ASSERT_TRUE(pictures.offer(readAll(packet, packet.size()).at(0))) << "written";

  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.txt"));
  for (const char* name : {"camera-0001.png", "generated-0001.png"}) {
    // symlink_status looks at the entry itself; following the link would report victim.txt as a
    // regular file and hide a surviving link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / "pictures" / name))) << name;
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder / "pictures")) ++files;
  // The two replaced names and generated-0002-muted.png.
  EXPECT_EQ(files, 3u) << "no partial file is left behind";
  std::filesystem::remove_all(folder);
}

// A channel that names a fresh kind in every packet costs a bounded count, not a map entry each.
TEST(PictureFolderTest, PacketsOfManyKindsAreCountedWithinABound) {
  const auto folder = testing::freshTestFolder("picture-folder-kinds");
  PictureFolder pictures(folder / "pictures", {});
  auto packet = readAll(programPackets()[1], programPackets()[1].size()).at(0);
  for (int index = 0; index < 500; ++index) {
    packet.header["kind"] = "kind-" + std::to_string(index);
    pictures.offer(packet);
  }
  // One more new kind with a very long name, arriving when the named entries are already used up.
  packet.header["kind"] = std::string(16'000, 'k');
  pictures.offer(packet);
  EXPECT_EQ(pictures.packets().size(), PictureFolder::kMaxKinds + 1);
  // 501 packets were offered, each of a different kind. The first kMaxKinds get entries of their
  // own and the rest share this one, hence one entry more than the bound above.
  EXPECT_EQ(pictures.packets().at(std::string(PictureFolder::kOtherKinds)), 501u - PictureFolder::kMaxKinds);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvina::frame_reader
