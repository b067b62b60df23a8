# The Windows build cross-compiled with Debian's mingw-w64 (with
# cmake/toolchain-mingw-w64-x86_64.cmake): the release kestro-launcher.exe and the
# Windows tests, which run under Wine. The libraries Debian has no mingw build of
# come from scripts/windows-deps (Debian's source packages, cross-built once into a
# cache); here they take the names the rest of the build uses on Linux.
if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "the mingw-w64 build needs -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake")
endif()
enable_language(RC)

# Unoptimised, the static libstdc++ and our objects both define
# std::type_info::operator== and the programs do not link.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Empty: scripts/windows-deps runs at every configure (it only prints its folder
# when the cache is current), so a changed recipe reaches an existing build folder.
set(KESTRO_WINDOWS_DEPS "" CACHE PATH "The libraries scripts/windows-deps built (empty: run it)")
set(deps ${KESTRO_WINDOWS_DEPS})
if(NOT deps)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps OUTPUT_VARIABLE deps_output
    RESULT_VARIABLE failed)
  string(STRIP "${deps_output}" deps_output)
  string(REGEX REPLACE ".*\n" "" deps "${deps_output}")
  if(failed OR NOT EXISTS "${deps}/.complete")
    message(FATAL_ERROR "scripts/windows-deps failed")
  endif()
endif()

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Static runtime and libraries: one .exe that imports Windows' own DLLs only, and
# starts under Wine without a DLL search path.
add_link_options(-static $<$<CONFIG:Release>:-s>)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(KESTRO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The tests' private Wine prefix (created on first use)")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run ${KESTRO_WINE_PREFIX})

# Debian's header-only libraries, seen through a folder of their own so that the
# build machine's other headers stay out of the cross build.
set(header_root ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${header_root})
foreach(dir fmt nlohmann)
  if(NOT EXISTS ${header_root}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${header_root}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${header_root})
# fmt without its library: the implementation compiled once (cmake/windows_fmt.cpp).
add_library(kestro_windows_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/windows_fmt.cpp)
target_include_directories(kestro_windows_fmt SYSTEM PUBLIC ${header_root})
add_library(fmt::fmt ALIAS kestro_windows_fmt)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
add_library(OpenGL::GL INTERFACE IMPORTED)
target_link_libraries(OpenGL::GL INTERFACE opengl32)

# kestro_windows_library(<target> <file> [defines...]): a static library of the
# deps folder, with its headers.
function(kestro_windows_library target file)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${deps}/lib/${file})
  target_include_directories(${target} SYSTEM INTERFACE ${deps}/include)
  target_compile_definitions(${target} INTERFACE ${ARGN})
endfunction()
kestro_windows_library(BZip2::BZip2 libbz2.a)
kestro_windows_library(LibLZMA::LibLZMA liblzma.a LZMA_API_STATIC)
kestro_windows_library(PkgConfig::ZSTD libzstd.a)
kestro_windows_library(PkgConfig::LIBARCHIVE libarchive.a LIBARCHIVE_STATIC)
kestro_windows_library(kestro::sodium libsodium.a SODIUM_STATIC)
kestro_windows_library(glfw libglfw3.a)
kestro_windows_library(kestro_stb libstb.a)
kestro_windows_library(PkgConfig::IMGUI libimgui.a)
# The sources include <imgui.h> and <stb_image.h>, as Debian's pkg-config files give them.
target_include_directories(PkgConfig::IMGUI SYSTEM INTERFACE ${deps}/include/imgui ${deps}/include/stb)
target_link_libraries(PkgConfig::IMGUI INTERFACE kestro_stb)
target_link_libraries(glfw INTERFACE gdi32)

# Lower-casing and White_Space without ICU: tables generated from the Unicode
# Character Database.
include(${CMAKE_SOURCE_DIR}/cmake/unicode_tables.cmake)
