# Decoding a 1,000,000-row response from memory through the real decoder (bench/decode.cpp).
vorn_bench(bench_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/decode.cpp LIBS vorn_client)
