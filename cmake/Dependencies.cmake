# Header-only dependencies come from the host's Debian packages. They are staged
# into the build tree so a cross build never sees the host's /usr/include.
set(KVX_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)
file(MAKE_DIRECTORY ${KVX_STAGED_INCLUDE})
foreach(dep flatbuffers nlohmann)
  if(NOT EXISTS /usr/include/${dep})
    message(FATAL_ERROR "/usr/include/${dep} is missing: run tools/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${dep} ${KVX_STAGED_INCLUDE}/${dep} SYMBOLIC)
endforeach()

find_program(KVX_FLATC flatc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
execute_process(COMMAND ${KVX_FLATC} --version OUTPUT_VARIABLE _flatc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _flatc_version MATCHES "2\\.0\\.8")
  message(FATAL_ERROR "flatc 2.0.8 is required, found: ${_flatc_version}")
endif()

# jni.h and jni_md.h: the Linux flavour is the same for every processor.
file(GLOB _jdk_includes LIST_DIRECTORIES true /usr/lib/jvm/java-17-openjdk-*/include)
find_path(KVX_JNI_INCLUDE jni.h PATHS ${_jdk_includes} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(KVX_JNI_INCLUDES ${KVX_JNI_INCLUDE} ${KVX_JNI_INCLUDE}/linux)
get_filename_component(KVX_JDK_HOME ${KVX_JNI_INCLUDE} DIRECTORY)
