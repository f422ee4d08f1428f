# The card detector, a JNI library over the engine.

# The camera frame's kernels (NV21 conversion rows, turns), with variants per
# instruction set named as the engine's are (Foo_avx2.cpp, Foo_neon.cpp).
kvx_folder_sources(KVX_FRAME_KERNEL_SOURCES *.cpp detector/kernels)
kvx_select_isa_sources(KVX_FRAME_KERNEL_SOURCES)
add_library(quil_frame_kernels STATIC ${KVX_FRAME_KERNEL_SOURCES})
target_include_directories(quil_frame_kernels PUBLIC ${CMAKE_SOURCE_DIR})

# Our own layer for the platform image kit's NV21 rotation.
add_library(jimgutil STATIC ${CMAKE_SOURCE_DIR}/detector/jimgutil/Nv21Rotate.cpp)
target_link_libraries(jimgutil PUBLIC quil_frame_kernels)

# Everything but the JNI layer is compiled once and linked twice: into the
# shipped library over the shared engine, and into an archive over the static
# engine for the tests.
kvx_folder_sources(KVX_DETECTOR_SOURCES *.cpp detector)
set(KVX_DETECTOR_JNI ${CMAKE_SOURCE_DIR}/detector/IdentityDocJni.cpp)
list(REMOVE_ITEM KVX_DETECTOR_SOURCES ${KVX_DETECTOR_JNI})
add_library(quil_doc_objects OBJECT ${KVX_DETECTOR_SOURCES})
target_include_directories(quil_doc_objects PRIVATE ${KVX_STAGED_INCLUDE} ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

add_library(quil_doc SHARED ${KVX_DETECTOR_JNI} $<TARGET_OBJECTS:quil_doc_objects>)
target_include_directories(quil_doc PRIVATE ${KVX_JNI_INCLUDES} ${KVX_STAGED_INCLUDE} ${CMAKE_SOURCE_DIR})
target_link_libraries(quil_doc PRIVATE VostraKVX jimgutil quil_frame_kernels)
# Only the JNI entry points, the event constants and the utilities leave the
# library (template code of the standard library would otherwise be exported).
set(_exports ${CMAKE_SOURCE_DIR}/detector/quil_doc.map)
target_link_options(quil_doc PRIVATE -Wl,--version-script=${_exports})
set_target_properties(quil_doc PROPERTIES LINK_DEPENDS ${_exports})
if(NOT KVX_SANITIZE AND NOT KVX_FUZZ)
  target_link_options(quil_doc PRIVATE -Wl,-z,defs)
endif()
# The engine lies beside the library, in the build tree as where it ships.
set_target_properties(quil_doc PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")

add_library(quil_doc_static STATIC $<TARGET_OBJECTS:quil_doc_objects>)
target_include_directories(quil_doc_static PUBLIC ${KVX_STAGED_INCLUDE} ${CMAKE_SOURCE_DIR})
target_link_libraries(quil_doc_static PUBLIC kvx_static jimgutil quil_frame_kernels)
