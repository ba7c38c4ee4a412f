# A whole vornd session (login, request framing, statements) fed from the fuzzer's input.
vorn_fuzzer(vornd_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/vornd_session.cpp LIBS vorn_server_net)
