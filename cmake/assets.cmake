# Embeds the PNG images of assets/png and the typeface into kestro_gui as byte arrays.
# The typeface (Ubuntu Regular and Bold) is fetched by scripts/fetch-fonts into a cache
# outside the repository; each file must match its pin in cmake/typeface.sha256.
# KESTRO_FONT_DIR (the CMake option, else the environment variable of that name)
# names the folder; without it, the cache scripts/fetch-fonts fills.
if(NOT "$ENV{KESTRO_FONT_DIR}" STREQUAL "")
  set(kestro_font_default "$ENV{KESTRO_FONT_DIR}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(kestro_font_default "$ENV{XDG_CACHE_HOME}/kestro-launcher/ubuntu-fontface-0.1.13")
elseif(NOT "$ENV{HOME}" STREQUAL "")
  set(kestro_font_default "$ENV{HOME}/.cache/kestro-launcher/ubuntu-fontface-0.1.13")
else()
  # A Visual Studio prompt usually has no HOME.
  set(kestro_font_default "$ENV{LOCALAPPDATA}/kestro-launcher/ubuntu-fontface-0.1.13")
endif()
set(KESTRO_FONT_DIR "${kestro_font_default}"
    CACHE PATH "Folder holding Ubuntu-R.ttf and Ubuntu-B.ttf (filled by scripts/fetch-fonts)")

set(KESTRO_FONT_FILES "")
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/typeface.sha256 kestro_font_pins)
foreach(pin ${kestro_font_pins})
  string(REGEX MATCH "^([0-9a-f]+)  (.+)$" _ "${pin}")
  set(want ${CMAKE_MATCH_1})
  set(font ${KESTRO_FONT_DIR}/${CMAKE_MATCH_2})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "Typeface ${font} not found: run scripts/fetch-fonts (or set KESTRO_FONT_DIR)")
  endif()
  file(SHA256 ${font} got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "Typeface ${font} has SHA-256 ${got}, not the pinned ${want}: run scripts/fetch-fonts")
  endif()
  list(APPEND KESTRO_FONT_FILES ${font})
endforeach()
# Names the code looks the fonts up by, in the order of the pins.
list(GET KESTRO_FONT_FILES 0 KESTRO_FONT_REGULAR)
list(GET KESTRO_FONT_FILES 1 KESTRO_FONT_BOLD)

file(GLOB KESTRO_ASSET_PNGS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/png/*.png)
set(KESTRO_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

add_custom_command(
  OUTPUT ${KESTRO_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND}
          -DASSET_DIR=${CMAKE_SOURCE_DIR}/assets/png
          "-DFONTS=ubuntu-variable=${KESTRO_FONT_REGULAR}|ubuntu-bold=${KESTRO_FONT_BOLD}"
          -DOUTPUT=${KESTRO_ASSETS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${KESTRO_ASSET_PNGS} ${KESTRO_FONT_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding images and typeface"
  VERBATIM)

target_sources(kestro_gui PRIVATE ${KESTRO_ASSETS_CPP})
