# The engine: one object library, linked once as the shipped shared library and
# once as a static archive that the tests and tools use to reach internal
# classes (with the few sources only they need).
# engine/ is the composition root above the others; jni/ holds the engine's JNI
# entry, the only source that sees the JNI headers.
kvx_folder_sources(KVX_ENGINE_SOURCES *.cpp
  engine core shape geometry backend/cpu backend/cpu/kernels backend/cpu/convolution cv)
kvx_folder_sources(KVX_JNI_SOURCES *.cpp jni)

# Kernels on optional instructions live in sources named after them
# (Foo_neon.cpp, Foo_dotprod.cpp, ...): each is built only for its
# architecture, with the narrowest flags that enable it (NEON needs none), and
# runs only where the processor has them.
set(KVX_ISA_FLAGS_neon "")
set(KVX_ISA_FLAGS_dotprod "-march=armv8.2-a+dotprod")
set(KVX_ISA_FLAGS_i8mm "-march=armv8.2-a+dotprod+i8mm")
set(KVX_ISA_FLAGS_avx2 "-mavx2;-mfma")
set(KVX_ISA_FLAGS_avx512 "-mavx512f;-mavx512bw;-mavx2;-mfma")
set(KVX_ISA_FLAGS_avx512vnni "-mavx512f;-mavx512bw;-mavx512vl;-mavx512vnni;-mavx2;-mfma")
if(KVX_ARM64)
  set(KVX_ISA_HERE neon dotprod i8mm)
  set(KVX_ISA_ELSEWHERE avx2 avx512 avx512vnni)
else()
  set(KVX_ISA_HERE avx2 avx512 avx512vnni)
  set(KVX_ISA_ELSEWHERE neon dotprod i8mm)
endif()
# Drops the sources of the other architecture's instruction sets from the list
# named `var` and gives each of this one's its flags.
function(kvx_select_isa_sources var)
  set(sources ${${var}})
  foreach(isa ${KVX_ISA_ELSEWHERE})
    list(FILTER sources EXCLUDE REGEX "_${isa}\\.cpp$")
  endforeach()
  foreach(src ${sources})
    foreach(isa ${KVX_ISA_HERE})
      if(src MATCHES "_${isa}\\.cpp$" AND KVX_ISA_FLAGS_${isa})
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${KVX_ISA_FLAGS_${isa}}")
      endif()
    endforeach()
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
kvx_select_isa_sources(KVX_ENGINE_SOURCES)
# Sources only the tests and the tools reach (kernel-family listings, kernel
# re-selection, the allocation gate, the log sink, fabricated processors):
# built into the static archive, never into the shipped library, which links
# its plain stand-ins instead (tests/exports/test_hooks.txt names what must
# stay out of it).
set(KVX_ENGINE_TEST_SOURCES
  ${CMAKE_SOURCE_DIR}/engine/KernelFamilies.cpp
  ${CMAKE_SOURCE_DIR}/engine/KernelSelection.cpp
  ${CMAKE_SOURCE_DIR}/engine/AllocationGate.cpp
  ${CMAKE_SOURCE_DIR}/engine/LogSink.cpp
  ${CMAKE_SOURCE_DIR}/engine/CPUInfoOverride.cpp)
set(KVX_ENGINE_SHIPPED_SOURCES
  ${CMAKE_SOURCE_DIR}/engine/NoAllocationGate.cpp
  ${CMAKE_SOURCE_DIR}/engine/NoLogSink.cpp)
list(REMOVE_ITEM KVX_ENGINE_SOURCES ${KVX_ENGINE_TEST_SOURCES} ${KVX_ENGINE_SHIPPED_SOURCES})

add_library(kvx_objects OBJECT ${KVX_ENGINE_SOURCES} ${KVX_JNI_SOURCES})
target_include_directories(kvx_objects
  PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
set_source_files_properties(${KVX_JNI_SOURCES} PROPERTIES INCLUDE_DIRECTORIES "${KVX_JNI_INCLUDES}")
target_link_libraries(kvx_objects PUBLIC kvx_schema)
target_compile_definitions(kvx_objects PRIVATE KVX_BUILDING_ENGINE)
find_package(Threads REQUIRED)

add_library(VostraKVX SHARED $<TARGET_OBJECTS:kvx_objects> ${KVX_ENGINE_SHIPPED_SOURCES})
target_link_libraries(VostraKVX PRIVATE Threads::Threads m)
# The log sink writes to the platform log on Android (core/AndroidLog.hpp).
if(ANDROID)
  target_link_libraries(VostraKVX PRIVATE log)
endif()
# Sanitizer runtimes are linked into executables only, so a sanitized shared
# library has their symbols undefined on purpose.
if(NOT KVX_SANITIZE AND NOT KVX_FUZZ)
  target_link_options(VostraKVX PRIVATE -Wl,-z,defs)
endif()
set_target_properties(VostraKVX PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
# Only the programming interface and what is meant for callers outside leaves
# the library (engine/VostraKVX.map; tests/exports holds the resulting list).
set(_engine_exports ${CMAKE_SOURCE_DIR}/engine/VostraKVX.map)
target_link_options(VostraKVX PRIVATE -Wl,--version-script=${_engine_exports})
set_target_properties(VostraKVX PROPERTIES LINK_DEPENDS ${_engine_exports})
target_include_directories(VostraKVX PUBLIC ${CMAKE_SOURCE_DIR}/include PRIVATE ${CMAKE_SOURCE_DIR})

add_library(kvx_static STATIC $<TARGET_OBJECTS:kvx_objects> ${KVX_ENGINE_TEST_SOURCES})
target_link_libraries(kvx_static PUBLIC kvx_schema Threads::Threads m)
if(ANDROID)
  target_link_libraries(kvx_static PUBLIC log)
endif()
target_include_directories(kvx_static PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
