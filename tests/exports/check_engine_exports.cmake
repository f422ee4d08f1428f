# Fails unless the shipped engine library exports exactly the names of
# engine_exports.txt: an export missing from the library and an export the list
# does not name both fail. Run as
#   cmake -DNM=<nm> -DLIBRARY=<libVostraKVX.so> -DEXPECTED=<engine_exports.txt> -P check_engine_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/read_name_list.cmake)
kvx_read_name_list(${EXPECTED} _expected)
# Brackets would hold list separators together: the only ones are ABI tags.
string(REPLACE "[abi:cxx11]" "" _nm "${_nm}")
string(REPLACE ";" "," _nm "${_nm}")
string(REPLACE "\n" ";" _symbols "${_nm}")
set(_found)
foreach(line ${_symbols})
  # "<address> <kind> <name>", the name demangled; keep what stands before "(",
  # so overloads and constructor variants count once.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^(]+)")
    string(STRIP "${CMAKE_MATCH_1}" _name)
    list(APPEND _found "${_name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _found)
set(_extra ${_found})
list(REMOVE_ITEM _extra ${_expected})
set(_missing ${_expected})
list(REMOVE_ITEM _missing ${_found})
if(_extra OR _missing)
  string(REPLACE ";" "\n  " _extra_text "${_extra}")
  string(REPLACE ";" "\n  " _missing_text "${_missing}")
  message(FATAL_ERROR "the exports of ${LIBRARY} differ from ${EXPECTED}\n"
                      "exported but not listed:\n  ${_extra_text}\nlisted but not exported:\n  ${_missing_text}")
endif()
list(LENGTH _found _count)
message(STATUS "${_count} exported names, exactly those listed")
