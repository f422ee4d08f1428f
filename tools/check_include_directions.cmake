# Keeps the engine's dependencies running one way: fails when a source of a
# folder includes a folder above it. Run as
#   cmake -DROOT=<source tree> -P tools/check_include_directions.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

# folder | folders none of its sources may include
set(_rules
  "core|shape geometry backend cv engine"
  "shape|geometry backend cv engine"
  "geometry|backend cv engine"
  "backend/cpu/kernels|cv engine"
  "backend|engine"
  "cv|engine")

set(_violations 0)
foreach(_rule ${_rules})
  string(REPLACE "|" ";" _parts "${_rule}")
  list(GET _parts 0 _dir)
  list(GET _parts 1 _banned)
  string(REPLACE " " ";" _banned "${_banned}")
  if(NOT IS_DIRECTORY "${ROOT}/${_dir}")
    continue()
  endif()
  file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/${_dir}/*.cpp" "${ROOT}/${_dir}/*.hpp" "${ROOT}/${_dir}/*.h")
  foreach(_file ${_files})
    file(STRINGS "${ROOT}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(_line ${_includes})
      foreach(_target ${_banned})
        if(_line MATCHES "include[ \t]*[\"<](\\.\\./)*${_target}/")
          message(SEND_ERROR "${_file} includes ${_target}/: ${_line}")
          math(EXPR _violations "${_violations} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} include(s) against the dependency direction")
endif()
message(STATUS "includes run one way")
