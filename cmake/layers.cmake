# The source folders form floors; each floor is one library that sees only its own
# folders and the floors below it:
#   kestro_platform  text, platform          (the operating system and plain text)
#   kestro_signature signature               (beside the platform floor; kestro-release links it too)
#   kestro_archive   archive                 (the archive reader: ZIP, Deflate64, tar.gz, extraction)
#   kestro_engine    domain, state, net, download, install, release, self_update, messages, tasks
#   kestro_gui       gui                     (the one target with ImGui, GLFW and OpenGL)
#   kestro_entry     the files at the top of src/ (command line), under main.cpp
# Every floor's include root is a folder of links made here, holding only the folders
# that floor may see, so `#include "gui/..."` from install/ finds no file.
set(KESTRO_FLOORS platform signature archive engine gui)
set(KESTRO_FLOOR_platform_DIRS text platform)
set(KESTRO_FLOOR_signature_DIRS signature)
set(KESTRO_FLOOR_archive_DIRS archive)
set(KESTRO_FLOOR_engine_DIRS domain state net download install release self_update messages tasks)
set(KESTRO_FLOOR_gui_DIRS gui)

# A new folder must be given a floor, or its files would silently not build.
file(GLOB kestro_src_children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
foreach(child ${kestro_src_children})
  if(NOT IS_DIRECTORY ${child})
    continue()
  endif()
  get_filename_component(name ${child} NAME)
  set(found OFF)
  foreach(floor ${KESTRO_FLOORS})
    if(name IN_LIST KESTRO_FLOOR_${floor}_DIRS)
      set(found ON)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "src/${name} belongs to no floor: add it to one in cmake/layers.cmake")
  endif()
endforeach()

# The sources of a floor, one glob per folder so new files build without edits.
# A file named *_posix.cpp builds only off Windows and *_win32.cpp only on it.
function(kestro_floor_sources out floor)
  set(sources)
  foreach(dir ${KESTRO_FLOOR_${floor}_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The include root of a floor: links to its own folders only (the floors below
# come with the libraries it links).
function(kestro_floor_include_root out floor)
  set(root ${CMAKE_BINARY_DIR}/floors/${floor})
  file(MAKE_DIRECTORY ${root})
  # A folder that moved to another floor must not stay visible from this one.
  file(GLOB stale LIST_DIRECTORIES true ${root}/*)
  foreach(entry ${stale})
    get_filename_component(name ${entry} NAME)
    if(NOT name IN_LIST KESTRO_FLOOR_${floor}_DIRS)
      file(REMOVE ${entry})
    endif()
  endforeach()
  foreach(dir ${KESTRO_FLOOR_${floor}_DIRS})
    if(NOT EXISTS ${root}/${dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC RESULT failed)
      if(failed)
        message(FATAL_ERROR "Cannot link ${root}/${dir} to src/${dir}: ${failed}")
      endif()
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()
