# vornd's row-set throughput on the demo database's 1,000,000-row table.
vorn_bench(server_rows SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_rows.cpp)
add_dependencies(server_rows vornd)
