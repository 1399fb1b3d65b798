# Runs inside CPack after the staging install: compresses the manual pages the way Debian ships
# them (gzip -9, no name or time stamp in the header, so the package is reproducible).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
file(GLOB pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
