# The card's own CPU: 32-bit big-endian PowerPC, with Debian's cross compiler
# and the target's libraries in LCUTIL_SYSROOT.
#
#   cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-ppc.cmake
#
# LCUTIL_SYSROOT is the target's tree of headers and libraries: by default
# Debian's /usr/powerpc-linux-gnu, which the cross compiler knows by itself;
# any other tree (the card's own root file system) is handed to the compiler
# as its sysroot. A consumer of an installed lcutil names the install prefix
# with -DCMAKE_PREFIX_PATH as on the desk: the prefixes it names are searched
# as they are, besides the target's tree.
#
# Every test program runs under user-mode emulation, qemu-ppc with the
# libraries of Debian's target tree, through scripts/ppc-run: CTest puts it
# in front of each test command (lcutil_unit_test puts it inside the card
# sandbox), and outside the sandbox it lets the programs that a test starts
# be PowerPC programs too. GoogleTest is built for the target from Debian's
# sources (see cmake/target-gtest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(LCUTIL_PPC_TRIPLE powerpc-linux-gnu)
set(LCUTIL_SYSROOT /usr/${LCUTIL_PPC_TRIPLE} CACHE PATH "The target's tree of headers and libraries")
# The checks that CMake compiles on its own see the same tree.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LCUTIL_SYSROOT)
if(NOT IS_DIRECTORY "${LCUTIL_SYSROOT}")
  message(FATAL_ERROR "LCUTIL_SYSROOT ${LCUTIL_SYSROOT} is not a directory: name the card's root file system "
    "(scripts/make-card-root makes a minimal one), or leave LCUTIL_SYSROOT out for Debian's /usr/${LCUTIL_PPC_TRIPLE}")
endif()
if(NOT LCUTIL_SYSROOT STREQUAL "/usr/${LCUTIL_PPC_TRIPLE}")
  set(CMAKE_SYSROOT ${LCUTIL_SYSROOT})
endif()

set(CMAKE_C_COMPILER ${LCUTIL_PPC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LCUTIL_PPC_TRIPLE}-g++)

# Libraries, headers and packages come from the target's tree, and from the
# prefixes that the caller names (an installed lcutil); programs (the
# build's own tools) from the host.
set(CMAKE_FIND_ROOT_PATH ${LCUTIL_SYSROOT} ${CMAKE_PREFIX_PATH})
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
