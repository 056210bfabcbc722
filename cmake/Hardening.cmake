# A network-facing program gets the distribution's hardening in optimised
# builds: Debian's own flags where dpkg-buildflags is there, the same
# fixed set elsewhere. Not under a sanitizer, whose runtime does the
# checking itself.
option(OSC_ECHO_HARDENING "Harden optimised builds (fortified functions, stack protector, PIE, full RELRO)" ON)
set(hardened_compile "")
set(hardened_link "")
set(OSC_ECHO_HARDENED OFF)
if(OSC_ECHO_HARDENING AND OSC_ECHO_SANITIZER STREQUAL "" AND
   CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # The build type chooses optimisation and debug information.
      list(FILTER flags EXCLUDE REGEX "^-(O|g|f(file|debug)-prefix-map)")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND hardened_link ${flags})
      else()
        list(APPEND hardened_compile ${flags})
      endif()
    endforeach()
  else()
    set(hardened_compile -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
                         -Werror=format-security)
    set(hardened_link LINKER:-z,relro LINKER:-z,now)
  endif()
  # Later releases of dpkg add these two; where the compiler has them,
  # so does this build.
  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "OSC_ECHO_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag} AND NOT flag IN_LIST hardened_compile)
      list(APPEND hardened_compile ${flag})
    endif()
  endforeach()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  set(OSC_ECHO_HARDENED ON)
  message(STATUS "hardened: ${hardened_compile} ${hardened_link}, PIE")
endif()
# What the program's own code is built and linked with: empty where the
# build is not hardened.
add_library(osc_echo_hardening INTERFACE)
target_compile_options(osc_echo_hardening INTERFACE ${hardened_compile})
target_link_options(osc_echo_hardening INTERFACE ${hardened_link})
