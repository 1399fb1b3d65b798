# Read by CPack for every package it builds from this project (CPACK_PROJECT_CONFIG_FILE).
if(DEFINED CPACK_SPIFEED_DEB_HOST_ARCH)
  # A cross build: run dpkg-shlibdeps through the wrapper that knows the target architecture.
  set(ENV{DEB_HOST_ARCH} ${CPACK_SPIFEED_DEB_HOST_ARCH})
  set(SHLIBDEPS_EXECUTABLE ${CPACK_SPIFEED_CROSS_SHLIBDEPS})
endif()
