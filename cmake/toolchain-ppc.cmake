# The card's own CPU: 32-bit big-endian PowerPC, with Debian's cross compiler
# and the target's libraries in /usr/powerpc-linux-gnu.
#
#   cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-ppc.cmake
#
# Every test program runs under user-mode emulation, qemu-ppc with the
# target's libraries, through scripts/ppc-run: CTest puts it in front of each
# test command (lcutil_unit_test puts it inside the card sandbox), and
# outside the sandbox it lets the programs that a test starts be PowerPC
# programs too. GoogleTest is built for the target from Debian's sources
# (see cmake/target-gtest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(LCUTIL_PPC_TRIPLE powerpc-linux-gnu)
set(LCUTIL_PPC_SYSROOT /usr/${LCUTIL_PPC_TRIPLE})

set(CMAKE_C_COMPILER ${LCUTIL_PPC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LCUTIL_PPC_TRIPLE}-g++)

# Libraries and headers come from the target's tree only; programs (the
# build's own tools) from the host.
set(CMAKE_FIND_ROOT_PATH ${LCUTIL_PPC_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The card's kernel maps 4 KiB pages. The linker's PowerPC default of 64 KiB
# pads the library's writable segment to the next 64 KiB boundary in the
# file, a third of the stripped library; src/CMakeLists.txt links with this.
set(LCUTIL_TARGET_PAGE_SIZE 4096)

get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/ppc-run ABSOLUTE)

# find_package(GTest) finds the target build of GoogleTest, made from the
# sources that Debian ships.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/target-gtest)
