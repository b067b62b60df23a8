# The Windows test lane: kestro_core, the self-update child and the launcher
# cross-built with mingw-w64 and run under Wine. It is a test build, not a
# release: there is no window (no Dear ImGui core or GLFW for mingw), and ZIP
# methods whose decoder library has no mingw build are refused. Included from
# the top-level CMakeLists.txt when KESTRO_WINDOWS_LANE is on, with
# cmake/toolchain-mingw-w64-x86_64.cmake.
if(NOT WIN32)
  message(FATAL_ERROR "KESTRO_WINDOWS_LANE needs -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake")
endif()

# Unoptimised, the static libstdc++ and our objects both define
# std::type_info::operator== and the programs do not link.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# A dropped std::expected is a fault here too.
add_compile_options(-Werror=unused-result)

# Static runtime: the programs start under Wine without a DLL search path.
add_link_options(-static)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(KESTRO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The lane's private Wine prefix (created on first use)")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run ${KESTRO_WINE_PREFIX})

# Debian's header-only libraries (and GLFW's header, for compiling the window
# only), seen through a folder of their own so that the build machine's other
# headers stay out of the cross build.
set(KESTRO_LANE_INCLUDE ${CMAKE_BINARY_DIR}/lane-include)
file(MAKE_DIRECTORY ${KESTRO_LANE_INCLUDE})
foreach(dir fmt nlohmann imgui stb GLFW)
  if(NOT EXISTS ${KESTRO_LANE_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${KESTRO_LANE_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(kestro_lane_headers INTERFACE)
target_include_directories(kestro_lane_headers SYSTEM INTERFACE ${KESTRO_LANE_INCLUDE})
target_compile_definitions(kestro_lane_headers INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# fmt without its library: the implementation compiled once (cmake/lane_fmt.cpp).
add_library(kestro_lane_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/lane_fmt.cpp)
target_include_directories(kestro_lane_fmt SYSTEM PRIVATE ${KESTRO_LANE_INCLUDE})
target_link_libraries(kestro_lane_headers INTERFACE kestro_lane_fmt)

# Lower-casing and White_Space without ICU: tables generated from the Unicode
# Character Database.
include(${CMAKE_SOURCE_DIR}/cmake/unicode_tables.cmake)

set(src ${CMAKE_SOURCE_DIR}/src)
set(KESTRO_VERSION_SOURCE ${src}/self_update/launcher_version_text.cpp)
add_library(kestro_version STATIC ${KESTRO_VERSION_SOURCE})
target_include_directories(kestro_version PRIVATE ${src})
target_link_libraries(kestro_version PRIVATE kestro_lane_headers)
target_compile_definitions(kestro_version PRIVATE KESTRO_LAUNCHER_VERSION_TEXT="${KESTRO_LAUNCHER_VERSION}")

# What the lane leaves out: release/, the download engine, the install flow
# that downloads (install_release.cpp), the self-update parent, and the window
# runner (window_runner_absent.cpp stands in). net/ is the WinHTTP client and
# the digest is BCrypt's.
add_library(kestro_core STATIC
  ${src}/platform/paths_win32.cpp ${src}/platform/os_error_win32.cpp ${src}/platform/utf16_win32.cpp ${src}/platform/clock.cpp
  ${src}/platform/process_win32.cpp ${src}/platform/child_process.cpp ${src}/platform/process_resources_win32.cpp
  ${src}/platform/files_win32.cpp ${src}/platform/file_lock_win32.cpp ${src}/platform/shared_library_win32.cpp
  ${src}/platform/diagnostics_win32.cpp ${src}/platform/file_handles.cpp ${src}/platform/diagnostic_log.cpp ${src}/platform/desktop_theme_win32.cpp
  ${src}/text/decimal.cpp ${src}/text/strict_json.cpp ${src}/text/unicode_text_win32.cpp ${KESTRO_UNICODE_TABLES}
  ${src}/text/ascii_case.cpp ${src}/text/byte_size.cpp ${src}/text/code_page_437.cpp ${src}/text/utf8_encode.cpp
  ${src}/state/config.cpp ${src}/state/context.cpp ${src}/state/paths.cpp ${src}/state/release_sequence.cpp ${src}/state/launcher_lock.cpp ${src}/state/failed_update.cpp
  ${src}/state/rollout_draw.cpp
  ${src}/messages/post_message.cpp
  ${src}/net/body_limit.cpp ${src}/net/http_status.cpp ${src}/net/http_client_win32.cpp ${src}/net/http_read_all.cpp
  ${src}/download/checksum.cpp ${src}/download/sha256_win32.cpp ${src}/download/sha256_thread.cpp ${src}/download/download.cpp
  ${src}/download/progress_pacing.cpp ${src}/download/resume_record.cpp ${src}/download/content_range.cpp
  ${src}/release/release_client.cpp ${src}/release/release_wire.cpp ${src}/release/signed_answer.cpp
  ${src}/release/start_up.cpp ${src}/release/tasks.cpp
  ${src}/install/fetch_archive.cpp ${src}/install/install_release.cpp ${src}/install/stale_downloads.cpp
  ${src}/self_update/parent.cpp
  ${src}/signature/base64.cpp ${src}/signature/answer_signature.cpp ${src}/signature/expiry.cpp
  ${src}/signature/ed25519_unavailable.cpp
  ${src}/install/deflate64.cpp ${src}/install/zip_reader.cpp ${src}/install/zip_decoders.cpp
  ${src}/install/zip_library_methods_absent.cpp
  ${src}/install/extract.cpp ${src}/install/tar_gz_absent.cpp ${src}/install/install_swap.cpp
  ${src}/install/installed_files.cpp ${src}/install/build_manifest.cpp ${src}/install/delta_update.cpp
  ${src}/install/store_content_absent.cpp
  ${src}/install/launch.cpp ${src}/install/ranked_jobs.cpp ${src}/download/disk_space.cpp
  ${src}/self_update/child.cpp ${src}/self_update/launcher_version.cpp ${src}/self_update/pending_cleanup.cpp
  ${src}/self_update/self_update_log.cpp ${src}/self_update/update_attempt.cpp
  ${src}/run_modes.cpp
  ${src}/gui/window_runner_absent.cpp)
target_include_directories(kestro_core PUBLIC ${src} ${CMAKE_BINARY_DIR}/generated)
# Types of these files use their anonymous namespaces in members, which a unity
# file would share with others.
set_source_files_properties(${src}/net/http_client_win32.cpp ${src}/install/deflate64.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# No Ed25519 on the lane (ed25519_unavailable.cpp), so no trusted keys: release
# answers are used as from a service that signs nothing.
add_library(kestro_release_keys STATIC ${src}/release/release_keys_text.cpp)
target_include_directories(kestro_release_keys PRIVATE ${src})
target_compile_definitions(kestro_release_keys PRIVATE "KESTRO_RELEASE_PUBLIC_KEYS_TEXT=\"\"")
target_link_libraries(kestro_core PUBLIC kestro_release_keys kestro_version kestro_lane_headers ZLIB::ZLIB shell32 ole32 uuid advapi32 winhttp bcrypt)

add_executable(kestro-launcher ${src}/main.cpp)
target_link_libraries(kestro-launcher PRIVATE kestro_core)
# The release's icon, version information, manifest and GUI subsystem.
enable_language(RC)
include(${CMAKE_SOURCE_DIR}/cmake/windows_resources.cmake)
kestro_windows_executable(kestro-launcher)

# The window's sources keep compiling for Windows against the Dear ImGui and
# GLFW headers (OpenGL's is mingw's own); nothing links them on this lane, which
# has neither library.
add_library(kestro_gui_compile_check OBJECT
  ${src}/gui/formatters.cpp ${src}/gui/frame.cpp ${src}/gui/launcher_app.cpp ${src}/gui/layout.cpp
  ${src}/gui/status_panels.cpp ${src}/gui/theme.cpp ${src}/gui/update_dialog.cpp
  ${src}/gui/widgets.cpp ${src}/gui/assets.cpp ${src}/gui/window_runner.cpp)
target_include_directories(kestro_gui_compile_check SYSTEM PRIVATE ${KESTRO_LANE_INCLUDE}/imgui ${KESTRO_LANE_INCLUDE}/stb)
target_link_libraries(kestro_gui_compile_check PRIVATE kestro_core)
# Only compiled, never linked or run: no optimiser and no debug information.
target_compile_options(kestro_gui_compile_check PRIVATE -O0 -g0)

if(KESTRO_BUILD_TESTS)
  enable_testing()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
