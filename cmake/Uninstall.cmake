# Removes what `cmake --install` put in place from this build tree: every
# file the installs since the last uninstall put in place (FILES,
# install_files.txt), then each directory they made (DIRECTORIES, recorded
# as they made them) that is now empty, the deepest first. A directory that
# was there before, or that holds anything else, stays. Each path is
# recorded as it was installed, DESTDIR in front; what cpack installs into
# its staging tree is not recorded, so a package's files are never touched.
#
#   cmake -DFILES=FILE -DDIRECTORIES=FILE -P cmake/Uninstall.cmake
#
# Run by the uninstall target (`cmake --build BUILD --target uninstall`).

if(NOT EXISTS "${FILES}")
  message(FATAL_ERROR "nothing to uninstall: ${FILES} does not exist (install from this build tree first)")
endif()
file(STRINGS "${FILES}" files)
foreach(path IN LISTS files)
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "cannot remove ${path}")
    endif()
    message(STATUS "Removed: ${path}")
  endif()
endforeach()
file(REMOVE "${FILES}")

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
