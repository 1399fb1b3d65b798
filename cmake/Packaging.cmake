# Debian packages, as Debian ships a program and its ALSA plugin: `cpack` in a build tree (or
# `cpack --preset NAME`) writes two packages, from the two install components (CMakeLists.txt):
# - spifeed_VERSION_ARCH.deb: bin/spifeed and bin/spifeed-check, their manuals, the udev rule
#   and the device-tree overlays (sources and .dtbo);
# - libasound2-plugin-spifeed_VERSION_ARCH.deb: the ALSA device, its plugin in alsa-lib's
#   multiarch folder, its definition and the link in /etc, Multi-Arch: same, so that the
#   plugins of two architectures install side by side (a 32-bit player on a 64-bit board finds
#   its own).
# spifeed recommends the plugin's package: the programs run without it, and apt installs it
# with them unless told not to. Each carries the copyright file and the changelog. The bench is
# not packaged.
include_guard(GLOBAL)

set(SPIFEED_PACKAGE_MAINTAINER "spifeed developers <spifeed@spifeed.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SPIFEED_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs ${SPIFEED_PLUGIN_COMPONENT})
# Both come from the one source package, spifeed.
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${PROJECT_NAME})
string(TOUPPER ${SPIFEED_PLUGIN_COMPONENT} plugin_component)
set(CPACK_DEBIAN_${plugin_component}_PACKAGE_NAME ${SPIFEED_PLUGIN_PACKAGE})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "${SPIFEED_PLUGIN_PACKAGE} (= ${PROJECT_VERSION})")
# The descriptions: a summary line, then the long text. Written without double quotes, which
# CPack's generated configuration does not carry intact (packaging/check-deb.sh checks them).
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION [=[stream sound data from standard input to an SPI client device
spifeed reads 8-bit sound data on standard input and feeds it to a client
device on SPI bus 1, chip select 0 (/dev/spidev1.0, mode 3, 8 bits, 1 MHz),
in 441-byte blocks announced by checked command frames. The client sets the
pace: while it reports no free buffer, spifeed polls its status every 20 ms.
.
spifeed-check, in the same package, checks the wiring and the client: it
sets the device up, reads what comes back on MISO and says what to look at
(power, MISO, chip select, the SPI mode, noise), or checks the bus alone
with MOSI joined to MISO.
.
Both take only the C library at run time; spifeed itself takes no options.
The package also holds the udev rule that makes the client's node and gives
it to the audio group, and device-tree overlays, compiled and as sources,
that declare the client: one for any board, one for the Raspberry Pi and one
for the BeagleBone Black.]=])
set(CPACK_DEBIAN_${plugin_component}_DESCRIPTION [=[ALSA playback device for the spifeed SPI client
This package makes the SPI client that spifeed feeds (/dev/spidev1.0) an
ALSA playback device named spifeed, for aplay, mpv, MPD, PipeWire or any
other program that plays through ALSA. Whatever the program plays is
converted to the client's own unsigned 8-bit mono at 44100 Hz; the plugin
then speaks spifeed's protocol to the client inside the playing program,
paced by the client's own clock, so players get its true delay.
.
The plugin holds a lock on the device while it is open: one program plays
at a time.]=])
# CPackDeb puts the project-wide summary in front of a component's description unless it is
# CPack's default one: with that, each description's own first line is its package's summary.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Manual pages and the changelogs are shipped compressed in a Debian package, and the ALSA
# device is linked into /etc/alsa/conf.d; `cmake --install` does neither.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian-layout.cmake)
# CPack writes no Multi-Arch field: the plugin's package gets it afterwards.
set(CPACK_SPIFEED_MULTIARCH_SAME ${SPIFEED_PLUGIN_PACKAGE})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/multiarch.cmake)

# The Depends line comes from the binary's own needs, as dpkg-shlibdeps reads them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  if(NOT DEFINED DEB_HOST_ARCH)
    message(FATAL_ERROR "Cross build without DEB_HOST_ARCH: the toolchain file must say which Debian architecture it builds for")
  endif()
  # Without this CPack would label the package with the build machine's architecture.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEB_HOST_ARCH})
  # dpkg-shlibdeps has to read the target's binaries and find the cross C library: CPack runs
  # it through a wrapper (packaging/cross-shlibdeps) that packaging/cpack-project.cmake sets up.
  set(CPACK_SPIFEED_DEB_HOST_ARCH ${DEB_HOST_ARCH})
  set(CPACK_SPIFEED_CROSS_SHLIBDEPS ${PROJECT_SOURCE_DIR}/packaging/cross-shlibdeps)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CROSS_SYSROOT}/lib)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake)

# The machine-readable copyright file (build/copyright, installed as share/doc/PACKAGE/copyright)
# says what LICENSE says: its copyright line and its text, as the Expat license (Debian's name for
# this MIT text).
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
list(FILTER license_lines INCLUDE REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" license_holder "${license_lines}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" license_text "${license_text}")
string(STRIP "${license_text}" license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${license_holder}
License: Expat
 ${license_text}
")

# The changelog's newest entry must be the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${changelog_top}', not version ${PROJECT_VERSION}")
endif()

include(CPack)
