# The Windows launcher's resource script (icon, version information, manifest)
# and the GUI subsystem, for both Windows builds: the mingw-w64 lane (windres)
# and Visual Studio (rc).
function(kestro_windows_executable target)
  set(version "${KESTRO_LAUNCHER_VERSION}")
  # FILEVERSION takes four numbers: "2.2.1" gives 2,2,1,0 (a suffix such as "-rc1" is dropped there).
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" numbers "${version}")
  if(numbers)
    set(KESTRO_RC_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  else()
    set(KESTRO_RC_VERSION_COMMAS "0,0,0,0")
  endif()
  set(KESTRO_RC_VERSION_TEXT "${version}")
  set(KESTRO_RC_ICON "${CMAKE_SOURCE_DIR}/assets/windows/window-icon.ico")
  set(KESTRO_RC_MANIFEST "${CMAKE_SOURCE_DIR}/assets/windows/kestro-launcher.manifest")
  set(script ${CMAKE_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/assets/windows/kestro-launcher.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
  # The script names these files; a change to one must rebuild it.
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS "${KESTRO_RC_ICON};${KESTRO_RC_MANIFEST}")
  # The GUI subsystem: no console window opens. main() stays the entry point.
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  if(MSVC)
    target_link_options(${target} PRIVATE /ENTRY:mainCRTStartup)
    # The manifest comes from the resource script, not from the linker.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
