# Removes what `cmake --install` put in place from this build tree: every
# file of the last install (MANIFEST, install_manifest.txt), then each
# directory an install made (DIRECTORIES, recorded as it made them) that is
# now empty, the deepest first. A directory that was there before, or that
# holds anything else, stays.
#
#   cmake -DMANIFEST=FILE -DDIRECTORIES=FILE -P cmake/Uninstall.cmake
#
# Run by the uninstall target (`cmake --build BUILD --target uninstall`);
# DESTDIR, when set, is put in front of each file's path as when installing.

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} does not exist (install from this build tree first)")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "cannot remove ${path}")
    endif()
    message(STATUS "Removed: ${path}")
  endif()
endforeach()

if(EXISTS "${DIRECTORIES}")
  file(STRINGS "${DIRECTORIES}" directories)
  # Descending order puts every directory before the one that holds it.
  list(SORT directories ORDER DESCENDING)
  foreach(directory IN LISTS directories)
    if(IS_DIRECTORY "${directory}" AND NOT IS_SYMLINK "${directory}")
      # rmdir removes only an empty directory, in one step.
      execute_process(COMMAND rmdir -- "${directory}" RESULT_VARIABLE kept
                      OUTPUT_QUIET ERROR_QUIET)
      if(NOT kept)
        message(STATUS "Removed directory: ${directory}")
      endif()
    endif()
  endforeach()
  file(REMOVE "${DIRECTORIES}")
endif()
