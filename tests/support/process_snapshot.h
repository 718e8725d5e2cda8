// What a process holds, to compare before and after the library ran: its
// descriptors, its unreaped children and its mappings.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lcutil_test {

// Descriptor number -> what it refers to, as /proc/self/fd shows it.
std::map<int, std::string> open_descriptors();
std::string describe(const std::map<int, std::string> &fds);

// Reaps every child of any kind (also children without an exit signal),
// waiting for those still running; their process IDs.
std::vector<pid_t> reap_children();

// Bytes of address space mapped, from /proc/self/maps, without the main
// heap, which grows and shrinks with the allocator's own needs (the heap's
// blocks are counted on their own).
size_t mapped_bytes();

}  // namespace lcutil_test
