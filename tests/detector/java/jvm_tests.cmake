# The Java side for real: the application's classes and the tests compiled with
# javac, run on the VM with -Xcheck:jni against the shipped library.
find_program(KVX_JAVAC javac HINTS ${KVX_JDK_HOME}/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(KVX_JAVA java HINTS ${KVX_JDK_HOME}/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_java_dir ${CMAKE_CURRENT_SOURCE_DIR}/detector/java)
set(_classes ${CMAKE_CURRENT_BINARY_DIR}/detector_classes)
file(GLOB_RECURSE _java_sources CONFIGURE_DEPENDS ${_java_dir}/android/*.java ${_java_dir}/com/*.java
     ${_java_dir}/quiltest/*.java)
add_custom_command(
  OUTPUT ${_classes}/quiltest/DetectorJvmTest.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_classes}
  COMMAND ${KVX_JAVAC} -Xlint:all -Werror -d ${_classes} ${_java_sources}
  DEPENDS ${_java_sources} VERBATIM)
set(_lonely ${CMAKE_CURRENT_BINARY_DIR}/detector_classes_without_doc)
add_custom_command(
  OUTPUT ${_lonely}/LoadWithoutClass.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_lonely}
  COMMAND ${KVX_JAVAC} -d ${_lonely} ${_java_dir}/without_class/LoadWithoutClass.java
  DEPENDS ${_java_dir}/without_class/LoadWithoutClass.java VERBATIM)

# Broken variants of one application class each, compiled against the others.
set(_variant_outputs)
foreach(variant short_points no_rotation)
  file(GLOB_RECURSE _variant_src ${_java_dir}/variants/${variant}/*.java)
  set(_variant_dir ${CMAKE_CURRENT_BINARY_DIR}/detector_classes_${variant})
  add_custom_command(
    OUTPUT ${_variant_dir}/stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_variant_dir}
    COMMAND ${KVX_JAVAC} -cp ${_classes} -d ${_variant_dir} ${_variant_src}
    COMMAND ${CMAKE_COMMAND} -E touch ${_variant_dir}/stamp
    DEPENDS ${_variant_src} ${_classes}/quiltest/DetectorJvmTest.class VERBATIM)
  list(APPEND _variant_outputs ${_variant_dir}/stamp)
endforeach()

# The hand-built card models the Java test loads.
add_executable(kvx_write_card_models ${_java_dir}/write_card_models.cpp)
target_include_directories(kvx_write_card_models PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/detector)
target_link_libraries(kvx_write_card_models PRIVATE kvx_test_support)
set(_models ${CMAKE_CURRENT_BINARY_DIR}/detector_card_models)
add_custom_command(
  OUTPUT ${_models}/upright/CardDetection.kvx
  COMMAND kvx_write_card_models ${_models}
  DEPENDS kvx_write_card_models VERBATIM)
add_custom_target(kvx_detector_jvm ALL
  DEPENDS ${_classes}/quiltest/DetectorJvmTest.class ${_lonely}/LoadWithoutClass.class
          ${_models}/upright/CardDetection.kvx ${_variant_outputs} quil_doc)

set(_jvm ${KVX_JAVA} -Xcheck:jni -Djava.library.path=$<TARGET_FILE_DIR:quil_doc>)
add_test(NAME jvm_detector_tests
  COMMAND ${_jvm} -cp ${_classes} quiltest.DetectorJvmTest ${CMAKE_SOURCE_DIR}/data/models
          ${CMAKE_SOURCE_DIR}/data/frames ${_models})
# -Xcheck:jni reports a broken rule as a warning and carries on.
set_tests_properties(jvm_detector_tests PROPERTIES
  PASS_REGULAR_EXPRESSION "all detector checks passed"
  FAIL_REGULAR_EXPRESSION "WARNING|FAIL|Exception in thread|fatal error"
  LABELS "cpu-any" TIMEOUT 900)
add_test(NAME jvm_detector_refuses_without_class
  COMMAND ${_jvm} -cp ${_lonely} LoadWithoutClass)
set_tests_properties(jvm_detector_refuses_without_class PROPERTIES
  PASS_REGULAR_EXPRESSION "refused: .*unsupported JNI version"
  FAIL_REGULAR_EXPRESSION "WARNING|FAIL|Exception in thread|fatal error"
  LABELS "cpu-any")
foreach(variant short-points no-rotation)
  string(REPLACE "-" "_" _dir ${variant})
  add_test(NAME jvm_detector_variant_${_dir}
    COMMAND ${_jvm} -cp ${CMAKE_CURRENT_BINARY_DIR}/detector_classes_${_dir}:${_classes} quiltest.VariantCheck
            ${variant} ${_models}/upright)
  set_tests_properties(jvm_detector_variant_${_dir} PROPERTIES
    PASS_REGULAR_EXPRESSION "variant checks passed"
    FAIL_REGULAR_EXPRESSION "WARNING|FAIL|Exception in thread|fatal error"
    LABELS "cpu-any")
endforeach()

# Two threads and delegates that call the natives back, for a few seconds.
add_test(NAME jvm_detector_stress
  COMMAND ${_jvm} -cp ${_classes} quiltest.DetectorStressTest ${_models} 4000)
set_tests_properties(jvm_detector_stress PROPERTIES
  PASS_REGULAR_EXPRESSION "stress checks passed"
  FAIL_REGULAR_EXPRESSION "WARNING|FAIL|Exception in thread|fatal error"
  LABELS "cpu-any" TIMEOUT 300)

# What reaches a delegate after release() or config() of another delegate,
# under storms of interface calls; with and without the VM's JNI checks, whose
# extra VM transitions change the timing.
foreach(checked ON OFF)
  set(_name jvm_detector_drop_storms)
  set(_vm ${_jvm})
  if(NOT checked)
    set(_name ${_name}_unchecked)
    set(_vm ${KVX_JAVA} -Djava.library.path=$<TARGET_FILE_DIR:quil_doc>)
  endif()
  add_test(NAME ${_name} COMMAND ${_vm} -cp ${_classes} quiltest.DropStorms ${_models} 2000)
  set_tests_properties(${_name} PROPERTIES
    PASS_REGULAR_EXPRESSION "drop storms passed"
    FAIL_REGULAR_EXPRESSION "WARNING|FAIL|Exception in thread|fatal error"
    LABELS "cpu-any" TIMEOUT 300)
endforeach()
