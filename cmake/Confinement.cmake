# Once set up, the program confines itself to the system calls serving
# needs, with a seccomp filter: only Linux has one. Its rules name the
# calls that the C library makes for the program, measured where
# OSC_ECHO_CONFINED_PLATFORMS says; elsewhere (musl, another processor) a
# call they lack would fail the program in ways nobody has seen, so it
# builds unconfined there. The docs say where from this one line
# (figures.json).
set(OSC_ECHO_CONFINED_PLATFORMS "glibc on x86-64, arm64, armhf and i386")
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <features.h>
#ifndef __GLIBC__
#error not glibc
#endif
int main() { return 0; }" OSC_ECHO_GLIBC)
# 32-bit ARM was measured with the hard-float ABI (armhf) alone: Debian's
# armel, on the same processors, passes floats otherwise and was not.
check_cxx_source_compiles("
#if defined(__arm__) && !defined(__ARM_PCS_VFP)
#error soft-float ARM
#endif
int main() { return 0; }" OSC_ECHO_NOT_SOFT_FLOAT_ARM)
set(measured_processor FALSE)
if((CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8) OR
   (CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|arm|armv7.*|armhf|i[3-6]86)$" AND
    OSC_ECHO_NOT_SOFT_FLOAT_ARM))
  set(measured_processor TRUE)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND OSC_ECHO_GLIBC AND measured_processor)
  option(OSC_ECHO_CONFINEMENT
         "Once set up, confine the process to the system calls serving needs (libseccomp)" ON)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(OSC_ECHO_CONFINEMENT OFF)
  if(OSC_ECHO_GLIBC)
    set(libc glibc)
  else()
    set(libc "another C library than glibc")
  endif()
  set(processor "${CMAKE_SYSTEM_PROCESSOR}")
  if(NOT OSC_ECHO_NOT_SOFT_FLOAT_ARM)
    set(processor "${processor} with soft-float (armel)")
  endif()
  message(STATUS "not confined: the filter's rules were measured only with "
                 "${OSC_ECHO_CONFINED_PLATFORMS}, and this is ${processor} with ${libc}")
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
  # Opened at run time, not linked: the name its loader knows it by.
  string(REGEX MATCH "^[0-9]+" seccomp_major "${SECCOMP_VERSION}")
  set(OSC_ECHO_SECCOMP_LIBRARY "libseccomp.so.${seccomp_major}")
  message(STATUS "confined once set up (libseccomp ${SECCOMP_VERSION})")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND OSC_ECHO_GLIBC AND measured_processor)
  message(STATUS "not confined: OSC_ECHO_CONFINEMENT is OFF")
endif()
