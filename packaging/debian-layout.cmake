# Runs inside CPack after the staging install and gives each staged package the shape of a Debian
# package: the manual pages and the changelog compressed (gzip -9, no name or time stamp in the
# header, so the packages are reproducible and the changelog is the same file in every
# architecture's plugin package, as Multi-Arch: same needs; `cmake --install` keeps them plain),
# and the link through which ALSA reads the device definition (Debian's alsa.conf loads
# /etc/alsa/conf.d, where packages link their files in /usr/share/alsa/alsa.conf.d).
# Each component is staged in a folder of its own under the temporary install directory.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
file(GLOB stages LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(root IN LISTS stages)
  set(usr "${root}/${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT IS_DIRECTORY "${usr}")
    continue()
  endif()
  file(GLOB files "${usr}/share/man/man[1-9]/*.[1-9]" "${usr}/share/doc/*/changelog")
  foreach(file IN LISTS files)
    execute_process(COMMAND ${GZIP_EXECUTABLE} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  file(GLOB alsa_files RELATIVE "${usr}/share/alsa/alsa.conf.d" "${usr}/share/alsa/alsa.conf.d/*.conf")
  foreach(name IN LISTS alsa_files)
    file(MAKE_DIRECTORY "${root}/etc/alsa/conf.d")
    file(CREATE_LINK "${CPACK_PACKAGING_INSTALL_PREFIX}/share/alsa/alsa.conf.d/${name}"
         "${root}/etc/alsa/conf.d/${name}" SYMBOLIC)
  endforeach()
endforeach()
