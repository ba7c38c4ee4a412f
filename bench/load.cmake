# bench/load.sh's yardstick: a file through a plain loopback TCP connection.
add_executable(vorn-tcp-copy ${CMAKE_CURRENT_LIST_DIR}/tcp_copy.cpp)
target_link_libraries(vorn-tcp-copy PRIVATE Threads::Threads)
set_target_properties(vorn-tcp-copy PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
