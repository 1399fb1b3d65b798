# Cross build for the board's 64-bit userland: Debian's aarch64-linux-gnu cross compilers and the
# C library under /usr/aarch64-linux-gnu.
#   cmake --preset arm64     (or: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake ...)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CROSS_TRIPLET aarch64-linux-gnu)
set(CROSS_SYSROOT /usr/${CROSS_TRIPLET})
# The architecture that packages built here are for (CPack would say the build machine's).
set(DEB_HOST_ARCH arm64)

set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# Target programs (tests, the bench, the tool) run here under user-mode emulation, with the
# target's dynamic loader and libraries taken from the cross sysroot.
# The loader looks in the multiarch folders (/lib/${CROSS_TRIPLET}) before the sysroot's lib;
# where the target's own C library is installed there too (libc6:arm64, which a multiarch
# -dev package pulls in), it would pair the cross loader with another build of the C library
# and emulated programs hang in fork. LD_LIBRARY_PATH puts the sysroot's libraries first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${CROSS_SYSROOT} -E LD_LIBRARY_PATH=${CROSS_SYSROOT}/lib)

# Headers and libraries from the target's tree only; programs (the build's tools) from the host.
set(CMAKE_FIND_ROOT_PATH ${CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
