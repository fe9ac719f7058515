#pragma once

namespace orvina::text {

// True for the scalars of the Unicode general categories L (letters), M (marks) and N (numbers), of
// any script. Thread-safe.
bool isLetterMarkOrNumber(char32_t scalar);

}  // namespace orvina::text
