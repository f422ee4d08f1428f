# The schema's C++ code is generated at build time and never committed.
set(KVX_SCHEMA ${CMAKE_SOURCE_DIR}/schema/KVX.fbs)
set(KVX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(KVX_SCHEMA_HEADER ${KVX_GENERATED_DIR}/KVX_generated.h)
add_custom_command(
  OUTPUT ${KVX_SCHEMA_HEADER}
  COMMAND ${KVX_FLATC} --cpp --gen-object-api --no-warnings -o ${KVX_GENERATED_DIR} ${KVX_SCHEMA}
  COMMAND ${CMAKE_COMMAND} -DHEADER=${KVX_SCHEMA_HEADER} -P ${CMAKE_SOURCE_DIR}/cmake/FinishSchemaCode.cmake
  DEPENDS ${KVX_SCHEMA} ${CMAKE_SOURCE_DIR}/cmake/FinishSchemaCode.cmake
  COMMENT "Generating the model schema code"
  VERBATIM)
add_custom_target(kvx_schema_gen DEPENDS ${KVX_SCHEMA_HEADER})

add_library(kvx_schema INTERFACE)
add_dependencies(kvx_schema kvx_schema_gen)
target_include_directories(kvx_schema INTERFACE ${KVX_GENERATED_DIR} ${KVX_STAGED_INCLUDE})
