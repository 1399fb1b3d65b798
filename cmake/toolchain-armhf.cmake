# Cross build for the board's 32-bit userland: ARMv7 hard-float, Debian's arm-linux-gnueabihf
# cross compilers and the C library under /usr/arm-linux-gnueabihf.
#   cmake --preset armhf     (or: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake ...)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CROSS_SYSROOT /usr/${CROSS_TRIPLET})
# The architecture that packages built here are for (CPack would say the build machine's).
set(DEB_HOST_ARCH armhf)

set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# 64-bit time_t and off_t, as the board's current distribution builds armhf: the C library then
# binds open to open64 and ioctl to __ioctl_time64, and the bench has to answer those names.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Target programs (tests, the bench, the tool) run here under user-mode emulation, with the
# target's dynamic loader and libraries taken from the cross sysroot.
# The loader looks in the multiarch folders (/lib/${CROSS_TRIPLET}) before the sysroot's lib;
# where the target's own C library is installed there too (libc6:armhf, which a multiarch
# -dev package pulls in), it would pair the cross loader with another build of the C library
# and emulated programs hang in fork. LD_LIBRARY_PATH puts the sysroot's libraries first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${CROSS_SYSROOT} -E LD_LIBRARY_PATH=${CROSS_SYSROOT}/lib)

# Headers and libraries from the target's tree only; programs (the build's tools) from the host.
set(CMAKE_FIND_ROOT_PATH ${CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
