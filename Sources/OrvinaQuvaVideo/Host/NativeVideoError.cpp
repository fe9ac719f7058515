/*
 * Maps the stored kind to a string literal, so what() allocates nothing and can stay noexcept; a
 * value outside the enumerators gives "unknown".
 */
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"

namespace orvina::video {

const char* NativeVideoFailure::what() const noexcept {
  switch (kind_) {
    case NativeVideoError::invalidCommand: return "invalidCommand";
    case NativeVideoError::unavailable: return "unavailable";
    case NativeVideoError::captureFailed: return "captureFailed";
    case NativeVideoError::codecFailed: return "codecFailed";
    case NativeVideoError::frameFailed: return "frameFailed";
  }
  return "unknown";
}

}  // namespace orvina::video
