# The detector's suites: the detector code over the static engine, the camera
# frames unpacked at build time, the shipped library loaded by dlopen, and on
# the host the Java side on a real virtual machine.
if(NOT TARGET kvx_detector_tests)
  return()
endif()
target_link_libraries(kvx_detector_tests PRIVATE quil_doc_static)
target_include_directories(kvx_detector_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/detector)
# The JNI layer too, run on the small VM of FakeVm.cpp (natively, under the
# sanitizers and under emulation, where the Java tests do not run).
target_sources(kvx_detector_tests PRIVATE ${KVX_DETECTOR_JNI} ${CMAKE_CURRENT_SOURCE_DIR}/detector/FakeVm.cpp)
target_include_directories(kvx_detector_tests PRIVATE ${KVX_JNI_INCLUDES})

set(KVX_DETECTOR_FRAMES ${CMAKE_CURRENT_BINARY_DIR}/detector_frames)
file(GLOB _frame_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/frames/*/*.nv21.gz)
kvx_unpack_frames(kvx_detector_frames ${KVX_DETECTOR_FRAMES} ${_frame_files})
add_dependencies(kvx_detector_tests kvx_detector_frames)
target_compile_definitions(kvx_detector_tests PRIVATE KVX_DETECTOR_FRAMES="${KVX_DETECTOR_FRAMES}")

# The 8-bit card network under the file name the detector loads.
set(KVX_DETECTOR_INT8_MODELS ${CMAKE_CURRENT_BINARY_DIR}/detector_int8_models)
add_custom_command(OUTPUT ${KVX_DETECTOR_INT8_MODELS}/CardDetection.kvx
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/data/models/CardDetection-int8.kvx
          ${KVX_DETECTOR_INT8_MODELS}/CardDetection.kvx
  DEPENDS ${CMAKE_SOURCE_DIR}/data/models/CardDetection-int8.kvx VERBATIM)
add_custom_target(kvx_detector_int8_models DEPENDS ${KVX_DETECTOR_INT8_MODELS}/CardDetection.kvx)
add_dependencies(kvx_detector_tests kvx_detector_int8_models)
target_compile_definitions(kvx_detector_tests PRIVATE KVX_DETECTOR_INT8_MODELS="${KVX_DETECTOR_INT8_MODELS}")

# The shipped library's imports resolve and its exports are the intended ones.
add_executable(quil_doc_load_tests ${CMAKE_CURRENT_SOURCE_DIR}/detector/load/library_load_test.cpp)
target_include_directories(quil_doc_load_tests PRIVATE ${KVX_JNI_INCLUDES})
target_link_libraries(quil_doc_load_tests PRIVATE kvx_test_main ${CMAKE_DL_LIBS})
target_compile_definitions(quil_doc_load_tests PRIVATE QUIL_DOC_PATH="$<TARGET_FILE:quil_doc>")
add_dependencies(quil_doc_load_tests quil_doc)
add_test(NAME quil_doc_load_tests COMMAND quil_doc_load_tests --gtest_brief=1)
add_test(NAME quil_doc_exports
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:quil_doc>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/detector/load/check_exports.cmake)
set_tests_properties(quil_doc_exports PROPERTIES LABELS "cpu-any")

if(NOT CMAKE_CROSSCOMPILING AND NOT KVX_SANITIZE)
  include(${CMAKE_CURRENT_SOURCE_DIR}/detector/java/jvm_tests.cmake)
endif()
