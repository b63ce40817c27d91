#pragma once

// In the decoder process, before its seccomp filter: makes the image
// libraries set up what they set up on first use, on a picture of this
// function's own. libjpeg-turbo chooses its SIMD routines then, and on arm64
// reads /proc/cpuinfo to do so (for the CPUs on which some of them are slow),
// which the filter would refuse.
void PrepareDecoders();
