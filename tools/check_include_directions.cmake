# Keeps the dependencies running one way: each source folder names the
# folders its sources may include; an include of any other folder of the tree
# fails, and so does a source folder that has no line below. Run as
#   cmake -DROOT=<source tree> -P tools/check_include_directions.cmake
cmake_policy(SET CMP0007 NEW)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
# A relative ROOT names the tree from the working folder (the globs below would
# otherwise find nothing and pass).
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# folder | folders its sources may include (besides its own). An include's
# folder is its path without the file name, after a relative path is resolved
# against the including file's folder, matched whole (backend/cpu does not
# admit backend/cpu/kernels).
set(_rules
  "include/VostraKVX|VostraKVX"
  "core|VostraKVX"
  "shape|VostraKVX core"
  "geometry|VostraKVX core shape"
  "backend/cpu/kernels|VostraKVX core"
  "backend/cpu|VostraKVX core shape backend/cpu/kernels cv"
  "backend/cpu/convolution|VostraKVX core shape backend/cpu backend/cpu/kernels"
  "cv|VostraKVX core backend/cpu/kernels"
  "engine|VostraKVX core shape geometry backend/cpu backend/cpu/kernels backend/cpu/convolution cv"
  "jni|VostraKVX"
  "detector|VostraKVX detector/kernels detector/jimgutil"
  "detector/kernels|"
  "detector/jimgutil|detector/kernels")
# The folders of the tree an include can name (public headers as <VostraKVX/...>).
set(_tree_roots core shape geometry backend cv engine jni detector include schema tests tools VostraKVX)
# Source folders checked; every folder below them needs a line of its own.
set(_source_roots include core shape geometry backend cv engine jni detector)

set(_folders)
foreach(_rule ${_rules})
  string(REPLACE "|" ";" _parts "${_rule};")
  list(GET _parts 0 _dir)
  list(GET _parts 1 _allowed)
  string(REPLACE " " ";" _allowed "${_allowed}")
  list(APPEND _allowed ${_dir})
  list(APPEND _folders ${_dir})
  set(_allowed_${_dir} ${_allowed})
endforeach()

set(_violations 0)
foreach(_root ${_source_roots})
  if(NOT IS_DIRECTORY "${ROOT}/${_root}")
    continue()
  endif()
  file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/${_root}/*.cpp" "${ROOT}/${_root}/*.hpp" "${ROOT}/${_root}/*.h")
  foreach(_file ${_files})
    # Each folder has its own line: a new folder states what it may include.
    get_filename_component(_owner "${_file}" DIRECTORY)
    list(FIND _folders "${_owner}" _at)
    if(_at EQUAL -1)
      set(_owner "")
    endif()
    if(_owner STREQUAL "")
      message(SEND_ERROR "${_file}: its folder has no line in the include rules")
      math(EXPR _violations "${_violations} + 1")
      continue()
    endif()
    file(STRINGS "${ROOT}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(_line ${_includes})
      if(_line MATCHES "include[ \t]*\"([^\"]*)\"")
        # A quoted include is looked up beside the including file first, as the
        # compiler does: a path starting with ./ or ../ always is, any other
        # when the file is there.
        set(_path "${CMAKE_MATCH_1}")
        if(_path MATCHES "^\\.\\.?/" OR EXISTS "${ROOT}/${_owner}/${_path}")
          cmake_path(SET _path NORMALIZE "${_owner}/${_path}")
          if(_path MATCHES "^\\.\\./")
            message(SEND_ERROR "${_file} includes ${_path}, outside the tree: ${_line}")
            math(EXPR _violations "${_violations} + 1")
            continue()
          endif()
        endif()
      elseif(_line MATCHES "include[ \t]*<([^>]*)>")
        set(_path "${CMAKE_MATCH_1}")
      else()
        continue()
      endif()
      # The public headers are one folder however they are reached.
      string(REGEX REPLACE "^include/VostraKVX/" "VostraKVX/" _path "${_path}")
      get_filename_component(_target "${_path}" DIRECTORY)
      if(_target STREQUAL "")
        continue()
      endif()
      # Outside headers (<sys/...>, <flatbuffers/...>) are not the tree's.
      string(REGEX REPLACE "/.*" "" _first "${_target}")
      list(FIND _tree_roots "${_first}" _at)
      if(_at EQUAL -1)
        continue()
      endif()
      list(FIND _allowed_${_owner} "${_target}" _at)
      if(_at EQUAL -1)
        message(SEND_ERROR "${_file} includes ${_target}/, which ${_owner}/ may not: ${_line}")
        math(EXPR _violations "${_violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} include(s) outside the folders' allow-lists")
endif()
message(STATUS "every include is on its folder's allow-list")
