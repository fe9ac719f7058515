/*
 * Draws one block by sampling a window of each picture between its pixels and then mixing the two
 * results by weight. Each sampler walks the window's rows from the top and keeps the last row
 * mixed across as the upper row of the next step, so no row is mixed across twice. The portable
 * and SSE2 paths take the same integer steps in the same order, and a change to the rounding or
 * weights of one must be made in the other to keep their output equal.
 */
#include "Platform/Interpolation/CompensatedBlend.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvina::platform::interpolation {

// The rule, in 16-bit arithmetic that never overflows: a row is first mixed across (two samples of
// at most 255 by weights summing to 16: at most 4080), then two such rows down (weights summing to 16:
// at most 65280), rounded back to 8 bits; the two pictures are mixed by weights summing to 256 and
// rounded the same way.
namespace {

constexpr int kBytesPerPixel = 4;
constexpr int kRowBytes = kBlockSide * kBytesPerPixel;
// Half of 256, added before each shift by 8 so that it rounds to nearest instead of down.
constexpr int kRounding = kWeightScale / 2;
// Both roundings back to 8 bits shift by 8.
static_assert(kSubpixelSteps * kSubpixelSteps == 256 && kWeightScale == 256);

// The neighbour is four bytes on, the same channel of the pixel to the right. The result stays
// scaled by 16: 100 and 200 at fraction 4 give 100 * 12 + 200 * 4 = 2000.
inline int across(const std::uint8_t* row, int byte, int fractionX) {
  return row[byte] * (kSubpixelSteps - fractionX) + row[byte + kBytesPerPixel] * fractionX;
}

// Removes the scale of both directions at once: 2000 and 1600 at fraction 8 give 28800, plus 128
// is 28928, and the shift leaves 113.
inline int down(int upper, int lower, int fractionY) {
  return (upper * (kSubpixelSteps - fractionY) + lower * fractionY + kRounding) >> 8;
}

// A weight of 256 returns the first value unchanged and 0 the second; 100 and 200 at weight 64
// give 44800, which comes back as 175.
inline std::uint8_t mix(int first, int second, int firstWeight) {
  return std::uint8_t((first * firstWeight + second * (kWeightScale - firstWeight) + kRounding) >> 8);
}

// One picture's block, sampled: kBlockSide rows of kRowBytes values.
inline void sampleBlock(const BlockWindow& window, int (&samples)[kBlockSide][kRowBytes]) {
  int upper[kRowBytes];
  for (int byte = 0; byte < kRowBytes; ++byte) upper[byte] = across(window.topLeft, byte, window.fractionX);
  for (int row = 0; row < kBlockSide; ++row) {
    // The row below is read even when the vertical fraction is 0, which is why the window needs
    // one row more than the block.
    const std::uint8_t* next = window.topLeft + std::size_t(row + 1) * window.bytesPerRow;
    for (int byte = 0; byte < kRowBytes; ++byte) {
      const int lower = across(next, byte, window.fractionX);
      samples[row][byte] = down(upper[byte], lower, window.fractionY);
      upper[byte] = lower;
    }
  }
}

#if defined(__SSE2__)
// The same block in 16-bit lanes: each row of 16 bytes is two vectors of eight values.
inline void sampleBlockSse2(const BlockWindow& window, __m128i (&samples)[kBlockSide][2]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i left = _mm_set1_epi16(short(kSubpixelSteps - window.fractionX));
  const __m128i right = _mm_set1_epi16(short(window.fractionX));
  const __m128i top = _mm_set1_epi16(short(kSubpixelSteps - window.fractionY));
  const __m128i bottom = _mm_set1_epi16(short(window.fractionY));
  const __m128i rounding = _mm_set1_epi16(short(kRounding));
  __m128i upper[2];
  // Runs over five rows to produce four: row 0 only fills the upper row, and each later row
  // completes the output row before it.
  for (int row = 0; row <= kBlockSide; ++row) {
    const std::uint8_t* bytes = window.topLeft + std::size_t(row) * window.bytesPerRow;
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // The two unaligned loads together cover bytes 0 to 19 of the row, exactly the window's five
    // pixels.
    const __m128i beside = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + kBytesPerPixel));
    // Interleaving with zero widens bytes to 16 bits. The low half of each product is the whole
    // product, as none exceeds 255 * 16 = 4080.
    const __m128i lower[2] = {
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(here, zero), left),
                      _mm_mullo_epi16(_mm_unpacklo_epi8(beside, zero), right)),
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(here, zero), left),
                      _mm_mullo_epi16(_mm_unpackhi_epi8(beside, zero), right))};
    if (row > 0) {
      for (int half = 0; half < 2; ++half) {
        const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(upper[half], top), _mm_mullo_epi16(lower[half], bottom));
        // Sums can reach 65280, past the signed 16-bit range, so the shift must be the logical
        // one; an arithmetic shift would treat the large ones as negative.
        samples[row - 1][half] = _mm_srli_epi16(_mm_add_epi16(sum, rounding), 8);
      }
    }
    upper[0] = lower[0];
    upper[1] = lower[1];
  }
}
#endif

}  // namespace

void blendBlockPortable(const BlockSources& sources, std::uint8_t* destination, std::size_t destinationBytesPerRow) {
  int first[kBlockSide][kRowBytes];
  int second[kBlockSide][kRowBytes];
  // Both windows are sampled in full before the first byte of the destination is written.
  sampleBlock(sources.first, first);
  sampleBlock(sources.second, second);
  for (int row = 0; row < kBlockSide; ++row) {
    std::uint8_t* out = destination + std::size_t(row) * destinationBytesPerRow;
    for (int byte = 0; byte < kRowBytes; ++byte) {
      out[byte] = mix(first[row][byte], second[row][byte], sources.firstWeight);
    }
  }
}

void blendBlock(const BlockSources& sources, std::uint8_t* destination, std::size_t destinationBytesPerRow) {
#if defined(__SSE2__)
  __m128i first[kBlockSide][2];
  __m128i second[kBlockSide][2];
  sampleBlockSse2(sources.first, first);
  sampleBlockSse2(sources.second, second);
  const __m128i firstWeight = _mm_set1_epi16(short(sources.firstWeight));
  const __m128i secondWeight = _mm_set1_epi16(short(kWeightScale - sources.firstWeight));
  const __m128i rounding = _mm_set1_epi16(short(kRounding));
  for (int row = 0; row < kBlockSide; ++row) {
    __m128i mixed[2];
    for (int half = 0; half < 2; ++half) {
      const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(first[row][half], firstWeight),
                                        _mm_mullo_epi16(second[row][half], secondWeight));
      mixed[half] = _mm_srli_epi16(_mm_add_epi16(sum, rounding), 8);
    }
    // The values are at most 255 here, so the saturating pack only narrows them; it writes 16
    // bytes, one row of the block.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + std::size_t(row) * destinationBytesPerRow),
                     _mm_packus_epi16(mixed[0], mixed[1]));
  }
#else
  blendBlockPortable(sources, destination, destinationBytesPerRow);
#endif
}

}  // namespace orvina::platform::interpolation
