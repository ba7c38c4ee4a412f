# The row listing of the result display (1,000,000 rows of the demo's big table shape to /dev/null)
# and the value forms one by one.
if(TARGET vorn_present AND TARGET benchmark::benchmark)
  vorn_bench(bench_display SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/display.cpp LIBS vorn_present)
endif()
