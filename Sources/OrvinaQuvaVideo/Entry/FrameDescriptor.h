#pragma once

namespace orvina::video {

// The descriptor the host opens for the frame channel.
inline constexpr int kFrameDescriptor = 3;

// Keeps kFrameDescriptor from being handed to the next file the process opens: when it is not open,
// /dev/null is opened read-only in its place, so that frame writes fail (EBADF) instead of landing
// in some other file. Call first in main(), before anything opens a descriptor.
void reserveFrameDescriptor();

}  // namespace orvina::video
