# The libraries of the full Windows build (Visual Studio with vcpkg, see vcpkg.json
# and the README), under the names the rest of the build uses. No libcurl: the
# HTTP client is WinHTTP's and the digest BCrypt's. No ICU: the text tables come
# from the Unicode Character Database (cmake/unicode_tables.cmake).
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(unofficial-sodium CONFIG REQUIRED)
find_package(glfw3 CONFIG REQUIRED)
find_package(OpenGL REQUIRED)
find_package(Threads REQUIRED)
find_package(zstd CONFIG REQUIRED)
find_package(LibArchive REQUIRED)
find_package(imgui CONFIG REQUIRED)
find_path(KESTRO_STB_INCLUDE stb_image.h REQUIRED)

add_library(kestro::sodium INTERFACE IMPORTED)
target_link_libraries(kestro::sodium INTERFACE unofficial-sodium::sodium)
# vcpkg's stb is headers only: its implementations compiled once, as the mingw
# build does (Debian's libstb holds them on Linux).
add_library(kestro_stb STATIC ${CMAKE_SOURCE_DIR}/cmake/windows_deps/stb.c)
target_include_directories(kestro_stb PRIVATE ${KESTRO_STB_INCLUDE})

add_library(PkgConfig::ZSTD INTERFACE IMPORTED)
if(TARGET zstd::libzstd_static)
  target_link_libraries(PkgConfig::ZSTD INTERFACE zstd::libzstd_static)
else()
  target_link_libraries(PkgConfig::ZSTD INTERFACE zstd::libzstd_shared)
endif()
add_library(PkgConfig::LIBARCHIVE INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBARCHIVE INTERFACE LibArchive::LibArchive)
# vcpkg keeps ImGui's backend headers beside imgui.h; the sources name them
# as Dear ImGui's own tree does (backends/...).
set(shim ${CMAKE_BINARY_DIR}/generated/imgui-shim/backends)
file(MAKE_DIRECTORY ${shim})
foreach(backend imgui_impl_glfw imgui_impl_opengl3 imgui_impl_opengl2)
  file(WRITE ${shim}/${backend}.h "#pragma once\n#include <${backend}.h>\n")
endforeach()
add_library(PkgConfig::IMGUI INTERFACE IMPORTED)
target_link_libraries(PkgConfig::IMGUI INTERFACE imgui::imgui)
target_include_directories(PkgConfig::IMGUI INTERFACE ${CMAKE_BINARY_DIR}/generated/imgui-shim ${KESTRO_STB_INCLUDE})
target_link_libraries(PkgConfig::IMGUI INTERFACE kestro_stb)

include(${CMAKE_SOURCE_DIR}/cmake/unicode_tables.cmake)
