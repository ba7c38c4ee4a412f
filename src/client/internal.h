// Helpers shared inside the client library, grouped by the file that implements them. Not for use
// outside src/client/.
#pragma once

#include "client/connection.h"

namespace vorn::client {

// --- connect.cpp ---

// A malloc'd copy of s (released with free), or null when s is null or memory is short.
char* dup_text(const char* s);

// --- response.cpp ---

// Reads off the rows of the connection's pending on-demand result, if any, storing them (the
// result stays its owner's, complete), so that a new request starts on a clean stream.
void finish_pending_rows(Connection* c);

// The connection is going away with a pending on-demand result: that result ends where it is,
// ok 0 with the fatal LOST_DURING_FETCH message, and no longer refers to the connection's fetch.
void abandon_pending_rows(Connection* c);

// --- wire.cpp ---

// Closes the connection's socket and the transport's own state, once, whichever thread gets there
// first; later calls do nothing. The record itself stays valid.
void close_socket(Connection* c);

// The head of a statement request, everything before its parameter count: "?", the text's int32
// length, the text and its zero byte. Throws TransportFailure on a failed send.
void put_statement_text(Connection* c, const char* text);

}  // namespace vorn::client
