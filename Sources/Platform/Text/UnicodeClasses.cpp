/*
 * Tests a code point's ICU general category by bit mask, rejecting values past U+10FFFF first.
 */
#include "Platform/Text/UnicodeClasses.h"

#include <unicode/uchar.h>

namespace orvina::text {

bool isLetterMarkOrNumber(char32_t scalar) {
  if (scalar > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace orvina::text
