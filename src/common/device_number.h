// The two encodings of a device number that the library hands on, side by
// side. They differ because their readers do: mknod takes the C library's
// dev_t, the boot-control driver the kernel's own 32-bit encoding.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace lcutil {

// A device number for mknod: the major above 8 bits of minor. For a minor
// below 256 and a major below 4096, which are all that the driver list and
// a node count give, the C library's makedev() makes the same bits, without
// a call into it.
inline dev_t node_device_number(uint32_t major_number, uint32_t minor_number) {
    return static_cast<dev_t>(major_number << 8 | minor_number);
}

// The kernel's 32-bit encoding (its new_encode_dev): the minor's low 8
// bits, then 12 bits of major, then the minor's upper bits.
inline uint32_t encode_dev_number(uint32_t major_number, uint32_t minor_number) {
    return (minor_number & 0xFFu) | ((major_number & 0xFFFu) << 8) | ((minor_number & 0xFFF00u) << 12);
}

// The kernel's encoding of a C library dev_t (st_dev), taken apart as the
// C library lays it out (sys/sysmacros.h): its own major() and minor() are
// calls into it wherever the compiler optimises for size.
inline uint32_t kernel_dev_number(dev_t dev) {
    const auto major_number = static_cast<uint32_t>(((dev >> 8) & 0xFFFu) | ((dev >> 32) & ~0xFFFu));
    const auto minor_number = static_cast<uint32_t>((dev & 0xFFu) | ((dev >> 12) & ~0xFFu));
    return encode_dev_number(major_number, minor_number);
}

}  // namespace lcutil
