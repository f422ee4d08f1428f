# The card detector, a JNI library over the engine.
file(GLOB KVX_DETECTOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/detector/*.cpp)
if(KVX_DETECTOR_SOURCES)
  add_library(quil_doc SHARED ${KVX_DETECTOR_SOURCES})
  target_include_directories(quil_doc PRIVATE ${KVX_JNI_INCLUDES} ${KVX_STAGED_INCLUDE} ${CMAKE_SOURCE_DIR})
  target_link_libraries(quil_doc PRIVATE VostraKVX)
  target_link_options(quil_doc PRIVATE -Wl,-z,defs)
  set_target_properties(quil_doc PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endif()
