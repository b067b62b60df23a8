# Generates the case and White_Space tables of src/text/unicode_text_win32.cpp
# from the Unicode Character Database (Debian: unicode-data).
set(KESTRO_UCD_DIR /usr/share/unicode CACHE PATH "Folder of the Unicode Character Database files")
if(NOT EXISTS ${KESTRO_UCD_DIR}/UnicodeData.txt)
  message(FATAL_ERROR "Unicode Character Database not found in ${KESTRO_UCD_DIR} (install unicode-data)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KESTRO_UNICODE_TABLES ${CMAKE_BINARY_DIR}/generated/unicode_tables.inc)
add_custom_command(
  OUTPUT ${KESTRO_UNICODE_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/generate_unicode_tables.py ${KESTRO_UCD_DIR}
          ${KESTRO_UNICODE_TABLES}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/generate_unicode_tables.py ${KESTRO_UCD_DIR}/UnicodeData.txt
          ${KESTRO_UCD_DIR}/SpecialCasing.txt ${KESTRO_UCD_DIR}/PropList.txt
          ${KESTRO_UCD_DIR}/DerivedCoreProperties.txt
  COMMENT "Generating Unicode case tables"
  VERBATIM)
