# The console's line analysis (classification, console commands, statement finishing).
vorn_fuzzer(line_analysis SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/line_analysis.cpp LIBS vorn_console)
