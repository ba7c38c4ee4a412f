# The response decoder fed from memory (see response_decoder.cpp).
vorn_fuzzer(response_decoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/response_decoder.cpp LIBS vorn_client)
