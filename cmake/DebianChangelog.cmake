# Writes CHANGELOG.md as a Debian changelog, the form a native package's
# /usr/share/doc/PACKAGE/changelog.gz is read in.
#
#   cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog -DMAINTAINER="Name <mail>" \
#         -P cmake/DebianChangelog.cmake
#
# Each "## VERSION - YYYY-MM-DD" entry becomes one changelog entry dated at
# 00:00 UTC that day and signed by MAINTAINER; each paragraph or "- " item
# of its text becomes one "  * " item, its further lines indented by four
# blanks. Everything above the first entry is the file's own preamble and is
# left out.

foreach(variable IN ITEMS CHANGELOG OUTPUT MAINTAINER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "DebianChangelog.cmake needs -D${variable}=...")
  endif()
endforeach()

# "Tue, 22 Dec 2026 00:00:00 +0000" for 2026-12-22.
function(rfc2822_midnight date out)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" matched "${date}")
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  # Day of the week in the Gregorian calendar, 0 for Sunday.
  set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${m} - 1")
  list(GET month_offsets ${index} offset)
  set(wy ${y})
  if(m LESS 3)
    math(EXPR wy "${y} - 1")
  endif()
  math(EXPR weekday "(${wy} + ${wy} / 4 - ${wy} / 100 + ${wy} / 400 + ${offset} + ${d}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  set(${out} "${weekday_name}, ${CMAKE_MATCH_3} ${month_name} ${CMAKE_MATCH_1} 00:00:00 +0000"
      PARENT_SCOPE)
endfunction()

file(STRINGS "${CHANGELOG}" lines)
set(result "")
set(version "")
set(in_item FALSE)

macro(close_entry)
  if(version)
    set(result "${result}\n -- ${MAINTAINER}  ${signed}\n")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) - ([0-9-]+)$")
    close_entry()
    if(version)
      string(APPEND result "\n")
    endif()
    set(version ${CMAKE_MATCH_1})
    rfc2822_midnight(${CMAKE_MATCH_2} signed)
    string(APPEND result "freshtree (${version}) unstable; urgency=medium\n\n")
    set(in_item FALSE)
  elseif(NOT version)
    # The preamble.
  elseif(line STREQUAL "")
    set(in_item FALSE)
  elseif(line MATCHES "^- (.*)$")
    string(APPEND result "  * ${CMAKE_MATCH_1}\n")
    set(in_item TRUE)
  elseif(in_item)
    string(STRIP "${line}" text)
    string(APPEND result "    ${text}\n")
  else()
    string(APPEND result "  * ${line}\n")
    set(in_item TRUE)
  endif()
endforeach()
close_entry()

if(NOT version)
  message(FATAL_ERROR "${CHANGELOG} has no \"## VERSION - YYYY-MM-DD\" entry")
endif()
file(WRITE "${OUTPUT}" "${result}")
