# Once set up, the program confines itself to the system calls serving
# needs, with a seccomp filter: only Linux has one.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  option(OSC_ECHO_CONFINEMENT
         "Once set up, confine the process to the system calls serving needs (libseccomp)" ON)
else()
  set(OSC_ECHO_CONFINEMENT OFF)
  message(NOTICE "osc-echo runs unconfined here: the system-call filter it confines itself with "
                 "once set up is Linux's")
endif()
if(OSC_ECHO_CONFINEMENT)
  pkg_check_modules(SECCOMP IMPORTED_TARGET libseccomp>=2.4)
  if(NOT SECCOMP_FOUND)
    message(FATAL_ERROR "the confinement needs libseccomp 2.4 or later (Debian: libseccomp-dev); "
                        "-DOSC_ECHO_CONFINEMENT=OFF builds the program unconfined")
  endif()
  message(STATUS "confined once set up (libseccomp ${SECCOMP_VERSION})")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(STATUS "not confined: OSC_ECHO_CONFINEMENT is OFF")
endif()
