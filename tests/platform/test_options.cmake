# The desktop theme follower lives in its own library (only the window links it).
target_link_libraries(${test_target} PRIVATE kestro_desktop)
