# kvx_read_name_list(<file> <out>): the lines of a name list into the list
# `out`, stripped, without empty lines and "#" comments.
function(kvx_read_name_list file out)
  file(STRINGS ${file} _lines)
  set(_names)
  foreach(line ${_lines})
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
      list(APPEND _names "${line}")
    endif()
  endforeach()
  set(${out} ${_names} PARENT_SCOPE)
endfunction()
