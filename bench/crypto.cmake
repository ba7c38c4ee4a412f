# The own channel's keystream hooks on large buffers (target: 1 GB/s or more per direction).
if(TARGET vorn_crypto)
  vorn_bench(bench_crypto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypto.cpp LIBS vorn_crypto)
endif()
