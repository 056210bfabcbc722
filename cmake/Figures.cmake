# The program's figures, read from src/config.h, their one home, so that
# the man page states them as the code has them and the tests and the
# docs' check read them from the build (figures.json) instead of copies.
# Also where the confinement's rules were measured, which is the build's.
# Each `constexpr TYPE name = VALUE;` line is a figure: VALUE is a string
# literal or integer arithmetic over earlier figures.
function(osc_echo_read_figures config_h json_var)
  file(STRINGS "${config_h}" lines REGEX "^constexpr ")
  set(names "")
  set(json "{")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^constexpr [^=]*[ *]([a-z_0-9]+) = (.*);$")
      message(FATAL_ERROR "${config_h}: cannot read the figure in: ${line}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    if(value MATCHES "^\"(.*)\"$")
      set(value "${CMAKE_MATCH_1}")
      string(APPEND json "\n  \"${name}\": \"${value}\",")
    else()
      string(REPLACE "'" "" value "${value}")
      # Longer names first, so that one name inside another is not replaced.
      set(known ${names})
      list(SORT known COMPARE NATURAL ORDER DESCENDING)
      foreach(other IN LISTS known)
        string(REPLACE "${other}" "${figure_${other}}" value "${value}")
      endforeach()
      if(NOT value MATCHES "^[0-9 ()*/+%<-]+$")
        message(FATAL_ERROR "${config_h}: ${name} is not integer arithmetic over earlier figures: ${value}")
      endif()
      math(EXPR value "${value}")
      string(APPEND json "\n  \"${name}\": ${value},")
    endif()
    set(figure_${name} "${value}")
    set(figure_${name} "${value}" PARENT_SCOPE)
    list(APPEND names ${name})
  endforeach()
  set(${json_var} "${json}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${config_h}")
endfunction()

# A count as the docs write it: 2,048.
function(osc_echo_grouped out value)
  set(rest "${value}")
  set(grouped "")
  while(rest MATCHES "^([0-9]+)([0-9][0-9][0-9])$")
    set(grouped ",${CMAKE_MATCH_2}${grouped}")
    set(rest "${CMAKE_MATCH_1}")
  endwhile()
  set(${out} "${rest}${grouped}" PARENT_SCOPE)
endfunction()

# A duration given in milliseconds, in words: "1 second", "3 seconds",
# "250 milliseconds".
function(osc_echo_duration out ms)
  math(EXPR whole "${ms} % 1000")
  if(whole EQUAL 0)
    math(EXPR seconds "${ms} / 1000")
    set(unit seconds)
    if(seconds EQUAL 1)
      set(unit second)
    endif()
    set(${out} "${seconds} ${unit}" PARENT_SCOPE)
  else()
    set(${out} "${ms} milliseconds" PARENT_SCOPE)
  endif()
endfunction()

osc_echo_read_figures("${PROJECT_SOURCE_DIR}/src/config.h" figures_json)
# Beside them, the build's own: where the confinement's rules were
# measured (cmake/Confinement.cmake).
string(APPEND figures_json "\n  \"confined_platforms\": \"${OSC_ECHO_CONFINED_PLATFORMS}\"\n}\n")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/figures.json" CONTENT "${figures_json}" @ONLY)
# What the man page fills in.
set(OSC_ECHO_LISTENER_PORT "${figure_listener_port}")
set(OSC_ECHO_INITIATOR_PORT "${figure_initiator_port}")
set(OSC_ECHO_LISTENER_HOST "${figure_listener_host}")
osc_echo_grouped(OSC_ECHO_MAX_CONNECTIONS "${figure_max_connections}")
osc_echo_grouped(OSC_ECHO_LISTEN_BACKLOG "${figure_listen_backlog}")
set(OSC_ECHO_RESERVED_DESCRIPTORS "${figure_reserved_descriptors}")
set(OSC_ECHO_MAX_ACCEPTS "${figure_max_accepts_per_wait}")
math(EXPR OSC_ECHO_SEND_BUFFER_KIB "${figure_send_buffer_bytes} / 1024")
osc_echo_duration(OSC_ECHO_OPENING_BOUND "${figure_opening_bound_ms}")
osc_echo_duration(OSC_ECHO_RESTARTED_WRITES "${figure_restarted_writes_ms}")
