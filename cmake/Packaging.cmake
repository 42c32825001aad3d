# Installation rules and the Debian package.
#
#   cmake --install BUILD --prefix PREFIX   installs, below PREFIX,
#       bin/freshtree
#       share/man/man1/freshtree.1
#       share/bash-completion/completions/freshtree
#       share/zsh/vendor-completions/_freshtree       (PREFIX /usr, as packaged)
#       share/zsh/site-functions/_freshtree           (any other PREFIX)
#       share/fish/vendor_completions.d/freshtree.fish
#       share/doc/freshtree/{copyright,changelog.gz,README.md,output-file.md}
#   cmake --build BUILD --target uninstall  removes the files installs from
#       BUILD put in place, then the directories they made that are empty
#   (cd BUILD && cpack)                     builds BUILD/freshtree_VERSION_ARCH.deb
#
# The version comes from project(VERSION) in the top-level CMakeLists.txt and
# is set nowhere else; CHANGELOG.md must begin with an entry for it, whose
# date goes into the manual page's header.

include(GNUInstallDirs)

# The project's own upstream, which the copyright file always names,
# whoever builds the package.
set(FRESHTREE_UPSTREAM_CONTACT "freshtree maintainers <freshtree@example.org>")
set(FRESHTREE_UPSTREAM_SOURCE "https://freshtree.example.org/")
# The package's own fields, which a packager sets.
set(FRESHTREE_MAINTAINER "${FRESHTREE_UPSTREAM_CONTACT}"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
set(FRESHTREE_HOMEPAGE "${FRESHTREE_UPSTREAM_SOURCE}"
    CACHE STRING "Homepage field of the Debian package")

# --- the release: version from project(), date from CHANGELOG.md -----------
set(FRESHTREE_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FRESHTREE_CHANGELOG})
file(STRINGS ${FRESHTREE_CHANGELOG} FRESHTREE_RELEASES REGEX "^## ")
list(GET FRESHTREE_RELEASES 0 FRESHTREE_NEWEST_RELEASE)
if(NOT FRESHTREE_NEWEST_RELEASE MATCHES "^## ([^ ]+) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$"
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md must begin with an entry \"## ${PROJECT_VERSION} - YYYY-MM-DD\" "
                      "for the version in project(); its first entry is \"${FRESHTREE_NEWEST_RELEASE}\"")
endif()
set(FRESHTREE_RELEASE_DATE ${CMAKE_MATCH_2})
# The release day as seconds since the epoch (00:00 UTC), the package's time
# stamps when there is no commit to take them from (a source tarball).
string(REGEX MATCH "^([0-9]+)-0*([0-9]+)-0*([0-9]+)$" _ "${FRESHTREE_RELEASE_DATE}")
set(year ${CMAKE_MATCH_1})
set(month ${CMAKE_MATCH_2})
set(day ${CMAKE_MATCH_3})
if(month LESS_EQUAL 2)
  math(EXPR year "${year} - 1")
  math(EXPR month "${month} + 9")
else()
  math(EXPR month "${month} - 3")
endif()
math(EXPR FRESHTREE_RELEASE_EPOCH
  "(${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400
    + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468) * 86400")
unset(year)
unset(month)
unset(day)

# --- generated documents ------------------------------------------------------
configure_file(${PROJECT_SOURCE_DIR}/doc/freshtree.1.in ${PROJECT_BINARY_DIR}/doc/freshtree.1 @ONLY)

# The copyright file in the machine-readable Debian format, its licence text
# taken from LICENSE: everything after the copyright line, each line
# indented by one blank and each empty line written as " .".
set(FRESHTREE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FRESHTREE_LICENSE})
file(READ ${FRESHTREE_LICENSE} FRESHTREE_LICENSE_TEXT)
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" FRESHTREE_LICENSE_TEXT "${FRESHTREE_LICENSE_TEXT}")
string(REGEX REPLACE "\n+$" "" FRESHTREE_LICENSE_TEXT "${FRESHTREE_LICENSE_TEXT}")
string(REPLACE "\n\n" "\n.\n" FRESHTREE_LICENSE_TEXT "${FRESHTREE_LICENSE_TEXT}")
string(REPLACE "\n" "\n " FRESHTREE_LICENSE_TEXT " ${FRESHTREE_LICENSE_TEXT}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/doc/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: freshtree
Upstream-Contact: @FRESHTREE_UPSTREAM_CONTACT@
Source: @FRESHTREE_UPSTREAM_SOURCE@

Files: *
Copyright: 2026 The freshtree authors
License: Expat
@FRESHTREE_LICENSE_TEXT@
")

# changelog.gz: CHANGELOG.md in the Debian changelog form, which is how a
# native package's changelog is read, compressed as Debian does (gzip -9n:
# no name or time in the header).
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${FRESHTREE_CHANGELOG}
          -DOUTPUT=${PROJECT_BINARY_DIR}/doc/changelog
          -DMAINTAINER=${FRESHTREE_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${FRESHTREE_CHANGELOG} ${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake
  COMMENT "Writing the Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(freshtree_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)

# The program names its source files in error lines by their last
# component only, so a Release build records them relative to the source
# tree: the package's bytes then do not depend on where it was built.
foreach(target IN ITEMS freshtree freshtree_core)
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:Release>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>)
endforeach()

# --- installation ------------------------------------------------------------
# Directories the install rules create get the mode Debian wants, whatever
# the umask of the one who installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The directories the install rules below put files in. Which one zsh's is
# is decided when installing, since `cmake --install --prefix` may change
# the prefix then; see the completions below.
set(FRESHTREE_INSTALL_DIRECTORIES ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d ${CMAKE_INSTALL_DOCDIR})
install(CODE "set(FRESHTREE_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(FRESHTREE_INSTALL_DIRECTORIES \"${FRESHTREE_INSTALL_DIRECTORIES}\")
set(FRESHTREE_DIRECTORIES_MADE \"${PROJECT_BINARY_DIR}/install_directories.txt\")
set(FRESHTREE_FILES_INSTALLED \"${PROJECT_BINARY_DIR}/install_files.txt\")")
# What an install puts in place is recorded for the uninstall target, in
# records of its own: cmake's install_manifest.txt holds only the last
# install's files, and cpack's install into its staging tree rewrites it
# with the package's paths. That install is the package's, not this
# machine's, and goes into no record (FRESHTREE_CPACK_STAGING is set by
# CPackFreshtreeConfig.cmake below). The records keep what earlier installs
# put in place until an uninstall.
#
# Each directory that does not exist yet, and each of its parents that does
# not, is made by this install: they are added to install_directories.txt,
# for the uninstall target to remove once they are empty.
install(CODE [[
set(FRESHTREE_RECORDED ON)
if(DEFINED ENV{FRESHTREE_CPACK_STAGING})
  set(FRESHTREE_RECORDED OFF)
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_directory "${FRESHTREE_DATADIR}/zsh/vendor-completions")
else()
  set(zsh_directory "${FRESHTREE_DATADIR}/zsh/site-functions")
endif()
if(NOT IS_ABSOLUTE "${zsh_directory}")
  set(zsh_directory "${CMAKE_INSTALL_PREFIX}/${zsh_directory}")
endif()
set(made "")
if(EXISTS "${FRESHTREE_DIRECTORIES_MADE}")
  file(STRINGS "${FRESHTREE_DIRECTORIES_MADE}" made)
endif()
foreach(directory IN LISTS FRESHTREE_INSTALL_DIRECTORIES zsh_directory)
  if(NOT IS_ABSOLUTE "${directory}")
    set(directory "${CMAKE_INSTALL_PREFIX}/${directory}")
  endif()
  set(directory "$ENV{DESTDIR}${directory}")
  while(NOT EXISTS "${directory}")
    list(APPEND made "${directory}")
    get_filename_component(directory "${directory}" DIRECTORY)
  endwhile()
endforeach()
if(made AND FRESHTREE_RECORDED)
  list(REMOVE_DUPLICATES made)
  list(JOIN made "\n" made)
  file(WRITE "${FRESHTREE_DIRECTORIES_MADE}" "${made}\n")
endif()
]])
install(TARGETS freshtree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/doc/freshtree.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where each shell looks for completions. bash-completion reads
# share/bash-completion/completions below /usr, /usr/local and every other
# directory in XDG_DATA_DIRS, and fish share/fish/vendor_completions.d
# below /usr and every directory in XDG_DATA_DIRS. zsh reads
# share/zsh/vendor-completions only below /usr (where Debian's packages put
# theirs) and share/zsh/site-functions below /usr/local; which one is
# decided when installing, since `cmake --install --prefix` may change the
# prefix then (the package is installed with the prefix /usr).
install(FILES ${PROJECT_SOURCE_DIR}/completions/freshtree.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME freshtree)
install(CODE "file(INSTALL DESTINATION \"\${zsh_directory}\" TYPE FILE
     FILES \"${PROJECT_SOURCE_DIR}/completions/_freshtree\")")
install(FILES ${PROJECT_SOURCE_DIR}/completions/freshtree.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# output-file.md is the manual page's account of how output.json is replaced.
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/output-file.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Last of the install rules: every file this install put in place, as its
# path is on this machine (DESTDIR in front), is added to install_files.txt.
install(CODE [[
if(FRESHTREE_RECORDED)
  set(installed "")
  if(EXISTS "${FRESHTREE_FILES_INSTALLED}")
    file(STRINGS "${FRESHTREE_FILES_INSTALLED}" installed)
  endif()
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    list(APPEND installed "$ENV{DESTDIR}${file}")
  endforeach()
  list(REMOVE_DUPLICATES installed)
  list(JOIN installed "\n" installed)
  file(WRITE "${FRESHTREE_FILES_INSTALLED}" "${installed}\n")
endif()
]])

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DFILES=${PROJECT_BINARY_DIR}/install_files.txt
          -DDIRECTORIES=${PROJECT_BINARY_DIR}/install_directories.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing what was installed from this build tree"
  VERBATIM)

# --- the Debian package --------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME freshtree)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "freshtree maintainers")
set(CPACK_PACKAGE_CONTACT "${FRESHTREE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "show recently modified files as a tree, or export a tree as JSON")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# And so do the directories cpack creates itself.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_DEBIAN_PACKAGE_NAME freshtree)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FRESHTREE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FRESHTREE_HOMEPAGE}")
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

# Just before the package is assembled, the staged tree is made what Debian
# ships: the program stripped as Debian strips it (no symbols, no .comment
# or .note section), manual pages compressed with gzip -9n.
set(FRESHTREE_STRIP ${CMAKE_STRIP})
if(NOT FRESHTREE_STRIP)
  set(FRESHTREE_STRIP strip)
endif()
set(FRESHTREE_PREPARE_STAGING_SCRIPT ${PROJECT_BINARY_DIR}/CPackPrepareStaging.cmake)
file(CONFIGURE OUTPUT ${FRESHTREE_PREPARE_STAGING_SCRIPT} @ONLY CONTENT [=[
# Modes as Debian wants them, whatever the umask the tree was staged under.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" OR path MATCHES "/@CMAKE_INSTALL_BINDIR@/[^/]+$")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_DIRECTORY}/*/@CMAKE_INSTALL_BINDIR@/freshtree")
foreach(program IN LISTS programs)
  execute_process(COMMAND "@FRESHTREE_STRIP@" --remove-section=.comment --remove-section=.note
                          --strip-unneeded "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${program} failed")
  endif()
endforeach()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/@CMAKE_INSTALL_MANDIR@/man*/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${FRESHTREE_PREPARE_STAGING_SCRIPT})

# Reproducible packages: every time stamp in the .deb is SOURCE_DATE_EPOCH,
# which cpack reads from its environment. Unless the caller sets it, it is
# the time of the last commit, read when cpack runs, so two runs from one
# commit make the same bytes; in a source tree that is no git checkout of
# its own (a tarball made with git archive), it is 00:00 UTC of the newest
# CHANGELOG.md entry's date. The modes cpack gives the members of the .deb
# itself follow the umask, so packaging wants umask 022, as Debian's own
# package builds set it; any other umask stops cpack rather than make a
# package that differs.
set(FRESHTREE_CPACK_CONFIG ${PROJECT_BINARY_DIR}/CPackFreshtreeConfig.cmake)
file(CONFIGURE OUTPUT ${FRESHTREE_CPACK_CONFIG} @ONLY CONTENT [=[
# What cpack installs into its staging tree is the package's: the install
# rules record none of it for the uninstall target.
set(ENV{FRESHTREE_CPACK_STAGING} 1)
execute_process(COMMAND sh -c umask OUTPUT_VARIABLE mask OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mask MATCHES "^0*22$")
  message(FATAL_ERROR "the package is built with umask 022, not ${mask}: run (umask 022 && cpack)")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  # Only a checkout whose top is the source tree itself counts: a tarball
  # unpacked inside some other repository must not take that one's time.
  execute_process(COMMAND git -C "@PROJECT_SOURCE_DIR@" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  set(epoch "")
  file(REAL_PATH "@PROJECT_SOURCE_DIR@" source)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND git -C "@PROJECT_SOURCE_DIR@" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "cannot read the last commit's time for SOURCE_DATE_EPOCH; "
                          "set SOURCE_DATE_EPOCH in the environment")
    endif()
  else()
    set(epoch "@FRESHTREE_RELEASE_EPOCH@")
    message(STATUS "not a git checkout: SOURCE_DATE_EPOCH is ${epoch}, "
                   "the CHANGELOG.md date @FRESHTREE_RELEASE_DATE@")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
]=])
set(CPACK_PROJECT_CONFIG_FILE ${FRESHTREE_CPACK_CONFIG})

include(CPack)
