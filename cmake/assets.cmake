# Embeds the PNG images of assets/png and the typeface into kestro_gui as byte arrays.
# The typeface comes from the system (Debian: fonts-oxygen) and is not kept in the repository.
set(KESTRO_FONT_FILE "/usr/share/fonts/truetype/oxygen/Oxygen-Sans.ttf"
    CACHE FILEPATH "TrueType font embedded as the window's proportional typeface")
if(NOT EXISTS "${KESTRO_FONT_FILE}")
  message(FATAL_ERROR "Typeface ${KESTRO_FONT_FILE} not found (install fonts-oxygen or set KESTRO_FONT_FILE)")
endif()

file(GLOB KESTRO_ASSET_PNGS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/png/*.png)
set(KESTRO_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

add_custom_command(
  OUTPUT ${KESTRO_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND}
          -DASSET_DIR=${CMAKE_SOURCE_DIR}/assets/png
          -DFONT_FILE=${KESTRO_FONT_FILE}
          -DOUTPUT=${KESTRO_ASSETS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${KESTRO_ASSET_PNGS} ${KESTRO_FONT_FILE} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding images and typeface"
  VERBATIM)

target_sources(kestro_gui PRIVATE ${KESTRO_ASSETS_CPP})
