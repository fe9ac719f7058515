#pragma once

namespace orvina::video {

// The descriptor the host opens for the frame channel.
inline constexpr int kFrameDescriptor = 3;

// The pipe buffer asked for on the frame channel (the default unprivileged maximum of Linux).
inline constexpr int kFramePipeBytes = 1 << 20;

// Keeps kFrameDescriptor from being handed to the next file the process opens: when it is not open,
// /dev/null is opened read-only in its place, so that frame writes fail (EBADF) instead of landing
// in some other file. When it is open, its pipe buffer is enlarged to kFramePipeBytes where the
// system allows. Call first in main(), before anything opens a descriptor.
void reserveFrameDescriptor();

}  // namespace orvina::video
