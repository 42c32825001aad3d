# The hardening a distribution builds with, for the program and the library
# it is made of, in Release builds: checked buffer and string calls
# (_FORTIFY_SOURCE, which needs the optimiser), stack protector on functions
# with arrays or address-taken locals, a position-independent executable,
# and relocations resolved at start and then made read-only; where the
# compiler and the target have them, probes that keep the stack from
# jumping over its guard page, and control-flow protection (x86).
#
# Sanitizer builds leave it out: the sanitizers check the same calls
# themselves and do not combine with the fortified ones.

if(NOT FRESHTREE_SANITIZE)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  set(FRESHTREE_HARDENING_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "FRESHTREE_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
      list(APPEND FRESHTREE_HARDENING_FLAGS ${flag})
    endif()
  endforeach()
  check_pie_supported(LANGUAGES CXX)
  foreach(target IN ITEMS freshtree freshtree_core)
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release>:${FRESHTREE_HARDENING_FLAGS}>")
  endforeach()
  target_link_options(freshtree PRIVATE $<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)
endif()
