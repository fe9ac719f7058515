/*
 * Checks the plane geometry of pixel buffers and the reuse of their memory. The first tests
 * compute packed layouts and refuse those that overflow or leave their bytes. The pool tests then
 * acquire pictures, freeze or release them and acquire again, counting allocations, blocks or page
 * faults to prove that memory is reused and that the bound on pictures in use holds.
 */
#include "Platform/Media/PicturePool.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/PageFaults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace orvina::platform {
namespace {

ByteBuffer bytesOfSize(std::size_t size) { return ByteBuffer(std::vector<std::uint8_t>(size, 7)); }

TEST(PixelBufferTest, PackedNv12LayoutPutsChromaAfterLuma) {
  // Luma takes 640 * 360 = 230400 bytes, which is where chroma starts. Chroma has 320x180 samples
  // of two bytes, so its rows are also 640 bytes long, and its 115200 bytes bring the total to
  // 345600.
  const auto planes = packedLayout(PixelFormat::nv12VideoRange, 640, 360);
  EXPECT_EQ(planes[0], (PlaneLayout{0, 640, 640, 360}));
  EXPECT_EQ(planes[1], (PlaneLayout{230400, 640, 320, 180}));
  EXPECT_EQ(packedByteCount(PixelFormat::nv12VideoRange, 640, 360), 345600);
  EXPECT_EQ(packedByteCount(PixelFormat::bgra, 3, 2), 24);
  // Odd sizes round the chroma plane up.
  EXPECT_EQ(packedLayout(PixelFormat::nv12FullRange, 5, 3)[1], (PlaneLayout{15, 6, 3, 2}));
}

TEST(PixelBufferTest, GeometryThatDoesNotFitIn64BitsIsRefused) {
  // Width times height is just under 2^62 and still fits; the four bytes per pixel take the
  // product past the signed 64-bit range.
  EXPECT_THROW(packedByteCount(PixelFormat::bgra, std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::max()),
               PixelBufferError);
  EXPECT_THROW(packedLayout(PixelFormat::bgra, 0, 10), PixelBufferError);
}

TEST(PixelBufferTest, WrapRefusesPlanesOutsideTheirBytes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::size_t size;
    // A layout lists the offset, the distance between rows in bytes, the width in samples and the
    // height.
    std::vector<PlaneLayout> planes;
  };
  // In the first case ten rows of 40 bytes starting at 40 end at 440, beyond the 400 there are. In
  // the case of the short last row, 98 rows 4 bytes apart span just 392, but the last one starts
  // at 388 and needs 40 bytes, so it ends at 428. The cases with kMax would wrap to small numbers
  // in unchecked arithmetic.
  const Case cases[] = {
      {"offset plus rows past the end", 400, {{40, 40, 10, 10}}},
      {"negative offset", 400, {{-1, 40, 10, 1}}},
      {"zero row distance", 400, {{0, 0, 10, 1}}},
      {"row distance times height overflows", 400, {{0, kMax / 2, 1, 3}}},
      {"offset plus length overflows", 400, {{kMax - 5, 40, 1, 1}}},
      {"last row shorter than its samples", 400, {{0, 4, 10, 98}}},
      {"wrong plane count", 400, {{0, 40, 10, 1}, {0, 40, 10, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(PixelBuffer::wrap(PixelFormat::bgra, 10, 10, bytesOfSize(c.size), c.planes), PixelBufferError);
  }
}

TEST(PixelBufferTest, WrapKeepsPaddedRowsAndSharesTheBytes) {
  // The rows are 16 bytes apart though the picture uses 8 of them: luma fills 64 bytes and chroma
  // the 32 after it.
  auto bytes = bytesOfSize(16 * 4 + 16 * 2);
  const auto buffer = PixelBuffer::wrap(PixelFormat::nv12VideoRange, 8, 4, bytes,
                                        {{0, 16, 8, 4}, {64, 16, 4, 2}});
  EXPECT_EQ(buffer.planeCount(), 2);
  // The plane points into the very bytes that were passed in, so wrapping copies nothing.
  EXPECT_EQ(buffer.plane(1).data, bytes.data() + 64);
  EXPECT_EQ(buffer.plane(1).bytesPerSample, 2);
  const PixelBuffer copy = buffer;
  EXPECT_TRUE(copy.sharesPixelsWith(buffer));
}

TEST(PixelBufferPoolTest, ReusesReleasedBuffersAndRefusesBeyondItsBound) {
  PixelBufferPool pool(PixelFormat::bgra, 4, 2, 2);
  std::optional<PixelBuffer> held;
  for (int i = 0; i < 10; ++i) {
    auto picture = pool.acquire();
    ASSERT_TRUE(picture);
    picture->plane(0).data[0] = std::uint8_t(i);
    // The new picture is acquired while the previous frame is still held, so two buffers take
    // turns and ten pictures need two allocations.
    held = std::move(*picture).freeze();  // the previous frame is let go here
  }
  EXPECT_EQ(pool.allocationCount(), 2u);

  // The last frame of the loop is still held, so this takes the second and last buffer.
  auto second = pool.acquire();
  ASSERT_TRUE(second);
  EXPECT_FALSE(pool.acquire()) << "two buffers are held: the pool is exhausted";
  held.reset();
  EXPECT_TRUE(pool.acquire());
  EXPECT_EQ(pool.allocationCount(), 2u);
}

TEST(PixelBufferPoolTest, BuffersOutliveTheirPool) {
  std::optional<PixelBuffer> frame;
  {
    PixelBufferPool pool(PixelFormat::nv12VideoRange, 4, 4, 1, 1);
    auto picture = pool.acquire();
    ASSERT_TRUE(picture);
    picture->plane(0).data[3] = 42;
    frame = std::move(*picture).freeze();
  }
  // The pool is gone by now; the frame itself keeps its memory alive.
  EXPECT_EQ(frame->plane(0).data[3], 42);
}

// A stream of pictures whose size changes within full HD writes each picture into memory that is
// already in place: the pool's blocks hold full HD and were written through when made, so the
// larger picture costs no page faults (a fresh full HD picture would be some 760).
TEST(PicturePoolTest, PicturesOfAnotherSizeUpToFullHdReuseMemoryAlreadyInPlace) {
  PicturePool pool(2);
  // The address is used for comparison alone. The first picture is released at the end of the
  // scope below, which frees its block for the larger one.
  const std::uint8_t* block = nullptr;
  {
    auto first = pool.acquire(PixelFormat::nv12VideoRange, 1728, 972);
    ASSERT_TRUE(first);
    block = first->plane(0).data;
  }
  // Counting starts before the acquire, so faults from making the picture are included as well as
  // those from writing it.
  const auto before = orvina::testing::threadPageFaults();
  auto larger = pool.acquire(PixelFormat::nv12VideoRange, 1920, 1080);
  ASSERT_TRUE(larger);
  for (int index = 0; index < 2; ++index) {
    const auto plane = larger->plane(index);
    // Writes every row in full, since a page that is not touched would cause no fault and hide a
    // fresh allocation.
    std::memset(plane.data, 0x80, std::size_t(plane.bytesPerRow) * std::size_t(plane.height));
  }
  const auto faults = orvina::testing::threadPageFaults() - before;
  RecordProperty("pageFaults", int(faults));
  EXPECT_EQ(larger->plane(0).data, block) << "the same block";
  // With pages of 4096 bytes the picture covers about 760, so the limit is about 76, which leaves
  // room for unrelated faults.
  EXPECT_LT(faults, orvina::testing::pagesOf(packedByteCount(PixelFormat::nv12VideoRange, 1920, 1080)) / 10);
  EXPECT_EQ(pool.blockSizes(), 1u);

  // A BGRA picture of full HD is larger than the blocks: it gets blocks of its own size.
  auto bgra = pool.acquire(PixelFormat::bgra, 1920, 1080);
  ASSERT_TRUE(bgra);
  EXPECT_EQ(pool.blockSizes(), 2u);
  auto small = pool.acquire(PixelFormat::nv12VideoRange, 64, 64);
  ASSERT_TRUE(small);
  EXPECT_EQ(pool.blockSizes(), 2u);
  // The bound holds for each block size on its own: the larger and the small picture use up both
  // full HD blocks, while the BGRA picture does not count against them.
  EXPECT_FALSE(pool.acquire(PixelFormat::nv12VideoRange, 64, 64)) << "two blocks in use at most";
}

}  // namespace
}  // namespace orvina::platform
