// Helpers shared inside the client library, grouped by the file that implements them. Not for use
// outside src/client/.
#pragma once

#include "client/connection.h"
#include "secure/secure.h"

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

// --- tls_contexts.cpp ---

// Builds the process-wide context of the given kind if it does not exist yet: for TLS from
// ssl/cacert.pem, ssl/crl.pem, ssl/driver.crt and ssl/driver.key; for NTLS from gmssl/cacert.pem,
// gmssl/crl.pem and the two driver certificate/key pairs (paths relative to the current
// directory). Each failed step hands its exact message to say (SECURE_SETUP) and drops what was
// built, so the next attempt starts afresh; a missing or unusable CRL is reported and the context
// goes on without one. True when the context exists. Safe to call from several threads.
bool setup_tls_contexts(secure::Kind kind, const MessageCallback& say);

// The built contexts (null before a successful setup_tls_contexts of their kind). Never freed.
SSL_CTX* tls_context();
const tlcp::Context* ntls_context();

// Tests only: forgets the built contexts, so that the next connect builds them from the files
// again (a process otherwise keeps them for its life). No connection may be in use.
void forget_tls_contexts();

// --- transport_secure.cpp ---

// The TLS/NTLS login on a connected c whose contexts exist: the preamble ("~tls~" or "gmssl"),
// its one reply byte, the session (made before the reply is looked at), the handshake, the 256
// bytes of auth_str through the session and one read of at most 32 reply bytes. On success c
// owns the session, with SECURE_TRANSPORT as its transport. Failure messages go to say. Transport
// failures propagate as TransportFailure.
ConnectFailure login_secure(Connection* c, secure::Kind kind, const char* host,
                            const char (&auth_str)[AUTH_STR_SIZE], const MessageCallback& say);

}  // namespace vorn::client
