# The shipped camera frames are gzip files; `target` unpacks the named ones
# (data/frames/<sequence>/frame_NNN.nv21.gz) into <dir>/<sequence>/frame_NNN.nv21.
find_program(KVX_GZIP gzip NO_CMAKE_FIND_ROOT_PATH REQUIRED)
function(kvx_unpack_frames target dir)
  set(_unpacked)
  foreach(gz ${ARGN})
    get_filename_component(_seq_dir ${gz} DIRECTORY)
    get_filename_component(_seq ${_seq_dir} NAME)
    get_filename_component(_name ${gz} NAME_WLE)
    set(_out ${dir}/${_seq}/${_name})
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/${_seq}
      COMMAND ${KVX_GZIP} -dc ${gz} > ${_out}
      DEPENDS ${gz} VERBATIM)
    list(APPEND _unpacked ${_out})
  endforeach()
  add_custom_target(${target} DEPENDS ${_unpacked})
endfunction()
