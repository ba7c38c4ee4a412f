# The NTLS engine's handshake parsing: message parsers, the handshake assembler, record opening,
# and whole client or server handshakes fed the fuzzer's bytes as the peer's flight.
vorn_fuzzer(tlcp_handshake SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tlcp_handshake.cpp LIBS vorn_tlcp)
target_compile_definitions(tlcp_handshake PRIVATE VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
