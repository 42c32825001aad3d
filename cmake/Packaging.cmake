# Installation rules and the Debian package.
#
#   cmake --install BUILD --prefix PREFIX   installs PREFIX/bin/freshtree and
#                                           PREFIX/share/man/man1/freshtree.1
#   (cd BUILD && cpack)                     builds BUILD/freshtree_VERSION_ARCH.deb
#
# The version comes from project(VERSION) in the top-level CMakeLists.txt and
# is set nowhere else.

include(GNUInstallDirs)

install(TARGETS freshtree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/freshtree.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(FRESHTREE_MAINTAINER "freshtree maintainers <freshtree@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME freshtree)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "freshtree maintainers")
set(CPACK_PACKAGE_CONTACT "${FRESHTREE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "show recently modified files as a tree, or export a tree as JSON")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_PACKAGE_NAME freshtree)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FRESHTREE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the synopsis line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"freshtree walks a directory and prints an indented tree of the entries
modified on or after the start of a given day (a UTC day), leaving out
hidden entries, followed by a count of the directories and files shown.
With -j it writes the whole hierarchy, without a date filter, to
output.json in the working directory as an indented JSON document that is
always well-formed UTF-8, whatever bytes the file names hold.")
# Depends is computed from the libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# freshtree_VERSION_ARCH.deb, ARCH as dpkg reports it (amd64 on x86-64).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Debian installs manual pages compressed with gzip -9n; the staged page is
# compressed just before the package is assembled.
set(FRESHTREE_COMPRESS_MAN_SCRIPT ${PROJECT_BINARY_DIR}/CPackCompressManPages.cmake)
file(CONFIGURE OUTPUT ${FRESHTREE_COMPRESS_MAN_SCRIPT} @ONLY CONTENT [=[
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/@CMAKE_INSTALL_MANDIR@/man*/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${FRESHTREE_COMPRESS_MAN_SCRIPT})

include(CPack)
