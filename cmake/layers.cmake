# Every source folder is one static library that sees only its own folder and the
# libraries it links, all of them below it. Bottom to top:
#   kestro_platform    text, platform   (the operating system and plain text)
#   kestro_signature   signature        (base64, Ed25519, the answer's signature text)
#   kestro_crypto      crypto           SHA-256; platform
#   kestro_domain      domain           release records, worker messages, the launcher's
#                                       version rule; platform (text), and kestro_version
#   kestro_state       state            platform
#   kestro_net         net              platform
#   kestro_archive     archive          platform
#   kestro_messages    messages         domain
#   kestro_download    download         crypto, net, platform
#   kestro_install     install          archive, crypto, domain, download, messages, state, platform
#   kestro_release     release          domain, net, signature, state, platform, and kestro_release_keys
#   kestro_self_update self_update      archive, domain, download, install, messages, state, platform
#   kestro_tasks       tasks            domain, install, messages, release, self_update, state, platform
#   kestro_engine      (interface)      all of the above, for the entry, tests, benchmarks and helpers
#   kestro_gui         gui              domain, install, messages, state, tasks, platform; the one
#                                       target with ImGui, GLFW and OpenGL
#   kestro_entry       the files at the top of src/ (command line), under main.cpp; gui and engine
# kestro-release links platform, signature, crypto and domain only.
# Every include root is a folder of links made here, holding only the library's own
# folders, so `#include "tasks/..."` from install/ finds no file; a library links
# PUBLIC what its headers include, PRIVATE what only its sources do.
set(KESTRO_LIBRARIES platform signature crypto domain state net archive messages download install release
    self_update tasks gui)
foreach(library ${KESTRO_LIBRARIES})
  set(KESTRO_FOLDERS_${library} ${library})
endforeach()
set(KESTRO_FOLDERS_platform text platform)

# A new folder must be given a library, or its files would silently not build.
file(GLOB kestro_src_children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
foreach(child ${kestro_src_children})
  if(NOT IS_DIRECTORY ${child})
    continue()
  endif()
  get_filename_component(name ${child} NAME)
  set(found OFF)
  foreach(library ${KESTRO_LIBRARIES})
    if(name IN_LIST KESTRO_FOLDERS_${library})
      set(found ON)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "src/${name} belongs to no library: add it to cmake/layers.cmake")
  endif()
endforeach()

# Files that build into another target than their folder's (set before the
# libraries are made): the version and key texts, the other system's implementation.
set(KESTRO_SOURCES_ELSEWHERE)

# The sources of a library, one glob per folder so new files build without edits.
# A file named *_posix.cpp builds only off Windows and *_win32.cpp only on it.
function(kestro_library_sources out library)
  set(sources)
  foreach(dir ${KESTRO_FOLDERS_${library}})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  if(KESTRO_SOURCES_ELSEWHERE)
    list(REMOVE_ITEM sources ${KESTRO_SOURCES_ELSEWHERE})
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The include root of a library: links to its own folders only (those of the
# libraries below come with the libraries it links).
function(kestro_library_include_root out library)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${library})
  file(MAKE_DIRECTORY ${root})
  # A folder that moved to another library must not stay visible from this one.
  file(GLOB stale LIST_DIRECTORIES true ${root}/*)
  foreach(entry ${stale})
    get_filename_component(name ${entry} NAME)
    if(NOT name IN_LIST KESTRO_FOLDERS_${library})
      file(REMOVE ${entry})
    endif()
  endforeach()
  foreach(dir ${KESTRO_FOLDERS_${library}})
    if(NOT EXISTS ${root}/${dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC RESULT failed)
      if(failed)
        message(FATAL_ERROR "Cannot link ${root}/${dir} to src/${dir}: ${failed}")
      endif()
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# kestro_folder_library(<library> [PUBLIC ...] [PRIVATE ...]): the static library
# kestro_<library> of its folders with its own include root, linking what follows.
# Sets KESTRO_<LIBRARY>_INCLUDE to that root.
function(kestro_folder_library library)
  kestro_library_sources(sources ${library})
  kestro_library_include_root(root ${library})
  add_library(kestro_${library} STATIC ${sources})
  target_include_directories(kestro_${library} PUBLIC ${root})
  if(ARGN)
    target_link_libraries(kestro_${library} ${ARGN})
  endif()
  string(TOUPPER ${library} upper)
  set(KESTRO_${upper}_INCLUDE ${root} PARENT_SCOPE)
endfunction()
