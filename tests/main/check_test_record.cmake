# Runs the family tests of one kernel family with KVX_TEST_RECORD set and checks
# the record: one line per selected test, the generic variant ran, and every
# other line says it ran or that the processor lacks the variant's features.
#   cmake -DBINARY=<test program> -DFOLDER=<scratch folder> [-DEMULATOR="cmd args"]
#         -P tests/main/check_test_record.cmake
foreach(_var BINARY FOLDER)
  if(NOT ${_var})
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()
separate_arguments(_emulator UNIX_COMMAND "${EMULATOR}")
set(_filter "Variants/PackVariants.PlanesAndC4/*")
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env KVX_TEST_RECORD=${FOLDER} ${_emulator} ${BINARY}
                        --gtest_brief=1 --gtest_filter=${_filter}
                RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "the test program failed (${_result}):\n${_output}")
endif()
# A listing, even with the record asked for, adds nothing to it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env KVX_TEST_RECORD=${FOLDER} ${_emulator} ${BINARY}
                        --gtest_list_tests --gtest_filter=${_filter}
                OUTPUT_VARIABLE _listing RESULT_VARIABLE _result)
string(REGEX MATCHALL "\n  [^ \n]+" _selected "${_listing}")
list(LENGTH _selected _count)
file(GLOB _files "${FOLDER}/*.txt")
list(LENGTH _files _file_count)
if(NOT _file_count EQUAL 1)
  message(FATAL_ERROR "expected one record file in ${FOLDER}, found ${_file_count}")
endif()
file(STRINGS "${_files}" _lines)
list(LENGTH _lines _line_count)
if(_count EQUAL 0 OR NOT _line_count EQUAL _count)
  message(FATAL_ERROR "${_count} tests selected but ${_line_count} record lines:\n${_lines}")
endif()
foreach(_line ${_lines})
  # The parameter names the variant the test ran or skipped.
  if(_line MATCHES "^ran\tVariants/PackVariants\\.PlanesAndC4/([a-z0-9_]+)\tpack/([a-z0-9_]+)$")
  elseif(_line MATCHES "^skipped\tVariants/PackVariants\\.PlanesAndC4/([a-z0-9_]+)\tpack/([a-z0-9_]+)\tpack/[a-z0-9_]+: this processor lacks ")
  else()
    message(FATAL_ERROR "unexpected record line: ${_line}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "unexpected record line: ${_line}")
  endif()
endforeach()
if(NOT _lines MATCHES "ran\tVariants/PackVariants\\.PlanesAndC4/vector_")
  message(FATAL_ERROR "the generic variant's run is not in the record:\n${_lines}")
endif()
message(STATUS "the record names each of the ${_count} tests once")
