# The value rendering and the DESC argument check: any type code and any value bytes in every
# place and date format, and any DESC argument text.
vorn_fuzzer(render SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/render.cpp LIBS vorn_present)
