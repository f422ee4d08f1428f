# The engine: one object library, linked once as the shipped shared library and
# once as a static archive that the tests use to reach internal classes.
set(KVX_ENGINE_DIRS core shape geometry backend/cpu backend/cpu/kernels backend/cpu/convolution cv)
set(KVX_ENGINE_SOURCES)
foreach(dir ${KVX_ENGINE_DIRS})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND KVX_ENGINE_SOURCES ${_srcs})
endforeach()

# Kernels on optional 64-bit ARM instructions live in sources named after them
# and run only where the processor probe found the instructions.
if(KVX_ARM64)
  foreach(src ${KVX_ENGINE_SOURCES})
    if(src MATCHES "_dotprod\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+dotprod")
    elseif(src MATCHES "_i8mm\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-march=armv8.6-a+i8mm")
    endif()
  endforeach()
else()
  # x86-64 variants on AVX2/FMA and AVX-512; chosen at run time only where the processor has them.
  foreach(src ${KVX_ENGINE_SOURCES})
    if(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
    elseif(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx2;-mfma")
    endif()
  endforeach()
endif()

add_library(kvx_objects OBJECT ${KVX_ENGINE_SOURCES})
target_include_directories(kvx_objects
  PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}
  PRIVATE ${KVX_JNI_INCLUDES})
target_link_libraries(kvx_objects PUBLIC kvx_schema)
target_compile_definitions(kvx_objects PRIVATE KVX_BUILDING_ENGINE)
find_package(Threads REQUIRED)

add_library(VostraKVX SHARED $<TARGET_OBJECTS:kvx_objects>)
target_link_libraries(VostraKVX PRIVATE Threads::Threads m)
# Sanitizer runtimes are linked into executables only, so a sanitized shared
# library has their symbols undefined on purpose.
if(NOT KVX_SANITIZE AND NOT KVX_FUZZ)
  target_link_options(VostraKVX PRIVATE -Wl,-z,defs)
endif()
set_target_properties(VostraKVX PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
target_include_directories(VostraKVX PUBLIC ${CMAKE_SOURCE_DIR}/include)

add_library(kvx_static STATIC $<TARGET_OBJECTS:kvx_objects>)
target_link_libraries(kvx_static PUBLIC kvx_schema Threads::Threads m)
target_include_directories(kvx_static PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
