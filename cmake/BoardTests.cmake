# Tests of what ships to the board: the manual page and the Debian package. Included from the
# top-level CMakeLists.txt when testing is on; they run in native and cross builds alike.
include_guard(GLOBAL)

# The manuals must format without a single warning (-ww: all of them).
set(_spifeed_manuals ${PROJECT_SOURCE_DIR}/docs/spifeed.1 ${PROJECT_SOURCE_DIR}/docs/spifeed-check.1
                     ${PROJECT_SOURCE_DIR}/docs/spifeed-alsa.7)
add_test(NAME man.groff COMMAND groff -man -Tutf8 -ww -z ${_spifeed_manuals})
# groff still exits 0 after most warnings: any output at all is a failure.
set_tests_properties(man.groff PROPERTIES FAIL_REGULAR_EXPRESSION "." LABELS "board;man")

# mandoc's lint is stricter about structure and style; run it where it is installed.
find_program(MANDOC_EXECUTABLE mandoc)
if(MANDOC_EXECUTABLE)
  add_test(NAME man.mandoc COMMAND ${MANDOC_EXECUTABLE} -Tlint -W all ${_spifeed_manuals})
  set_tests_properties(man.mandoc PROPERTIES FAIL_REGULAR_EXPRESSION "." LABELS "board;man")
endif()

# The packages for this build's architecture: builds them with CPack and checks them with dpkg-deb.
if(CMAKE_CROSSCOMPILING)
  set(_spifeed_deb_arch ${DEB_HOST_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _spifeed_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _dpkg_result)
  if(NOT _dpkg_result EQUAL 0)
    set(_spifeed_deb_arch unknown)
  endif()
endif()
add_test(NAME package.deb
         COMMAND ${PROJECT_SOURCE_DIR}/packaging/check-deb.sh ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
                 ${_spifeed_deb_arch} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/docs/spifeed.1)
set_tests_properties(package.deb PROPERTIES TIMEOUT 120 LABELS "board;package" FIXTURES_SETUP deb)

# The same packages through lintian (no errors, no warnings) and hardening-check, where lintian
# is installed.
find_program(LINTIAN_EXECUTABLE lintian)
if(LINTIAN_EXECUTABLE)
  add_test(NAME package.lint
           COMMAND ${PROJECT_SOURCE_DIR}/packaging/lint-deb.sh
                   ${PROJECT_BINARY_DIR}/package-check/${PROJECT_NAME}_${PROJECT_VERSION}_${_spifeed_deb_arch}.deb
                   ${PROJECT_BINARY_DIR}/package-check/${SPIFEED_PLUGIN_PACKAGE}_${PROJECT_VERSION}_${_spifeed_deb_arch}.deb)
  set_tests_properties(package.lint PROPERTIES TIMEOUT 180 LABELS "board;package" FIXTURES_REQUIRED deb)
endif()

# cmake --install: the tool, its manual, the ALSA device and plugin, the copyright and changelog and the
# board's files by default, the bench only as its own component, and the installed launcher
# finds its installed library.
add_test(NAME install.layout
         COMMAND ${PROJECT_SOURCE_DIR}/packaging/check-install.sh ${PROJECT_BINARY_DIR}
                 ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_MANDIR}
                 ${CMAKE_INSTALL_DATADIR} ${CMAKE_INSTALL_DOCDIR}
                 $<IF:$<TARGET_EXISTS:spifeed_alsa_plugin>,${SPIFEED_ALSA_PLUGIN_DIR},->
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(install.layout PROPERTIES TIMEOUT 120 LABELS "board;install")
