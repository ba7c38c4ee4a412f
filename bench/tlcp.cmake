# Bulk transfer through the NTLS engine on loopback, against the raw SM4-CBC and TCP rates.
if(TARGET vorn_tlcp)
  vorn_bench(bench_tlcp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tlcp.cpp LIBS vorn_tlcp)
endif()
