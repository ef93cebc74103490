# The licence texts at the top of the source tree, compiled into the executable as one gzip
# archive: LICENSE, NOTICE and THIRD_PARTY_NOTICES (written from LICENSES/components.tsv and the
# licence texts beside it), separated by NUL bytes. Sets VELMAR_LEGAL_SOURCE to the generated
# source that holds the archive.
find_package(ZLIB REQUIRED)

add_executable(velmar_legal_pack ${PROJECT_SOURCE_DIR}/cmd/velmar-agent/legal_pack.cc)
target_link_libraries(velmar_legal_pack PRIVATE ZLIB::ZLIB)
target_compile_options(velmar_legal_pack PRIVATE ${VELMAR_WARNINGS})

file(GLOB _velmar_licence_texts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSES/*)
set(VELMAR_LEGAL_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/legal_gz.cc)
add_custom_command(
  OUTPUT ${VELMAR_LEGAL_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/THIRD_PARTY_NOTICES
  COMMAND velmar_legal_pack ${VELMAR_LEGAL_SOURCE} ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/NOTICE ${PROJECT_SOURCE_DIR}/LICENSES/components.tsv
          ${PROJECT_SOURCE_DIR}/LICENSES ${CMAKE_CURRENT_BINARY_DIR}/THIRD_PARTY_NOTICES
  DEPENDS velmar_legal_pack ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
          ${_velmar_licence_texts}
  COMMENT "Packing the licence texts"
  VERBATIM)
