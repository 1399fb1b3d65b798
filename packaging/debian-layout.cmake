# Runs inside CPack after the staging install and gives the staged tree the shape of a Debian
# package: the manual pages and the changelog compressed (gzip -9, no name or time stamp in the
# header, so the package is reproducible; `cmake --install` keeps them plain), and the link
# through which ALSA reads the device definition (Debian's alsa.conf loads /etc/alsa/conf.d, where
# packages link their files in /usr/share/alsa/alsa.conf.d).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(usr "${root}/${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB pages "${usr}/share/man/man[1-9]/*.[1-9]")
foreach(file IN LISTS pages ITEMS "${usr}/share/doc/${CPACK_PACKAGE_NAME}/changelog")
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB alsa_files RELATIVE "${usr}/share/alsa/alsa.conf.d" "${usr}/share/alsa/alsa.conf.d/*.conf")
foreach(name IN LISTS alsa_files)
  file(MAKE_DIRECTORY "${root}/etc/alsa/conf.d")
  file(CREATE_LINK "${CPACK_PACKAGING_INSTALL_PREFIX}/share/alsa/alsa.conf.d/${name}"
       "${root}/etc/alsa/conf.d/${name}" SYMBOLIC)
endforeach()
