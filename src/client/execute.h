// Statement execution and response decoding: the statement request, its optional LOB
// parameters, the decoding of the tagged response into a ResultSet (result/result.h), and the
// rows of a query read as they are asked for (the client's RowSource, result/row_source.h).
//
// Every execute operation sets a recovery point, sends the request and reads the response; a
// transport failure makes it return null (the caller reconnects). Server errors are not failures:
// they come back as a ResultSet with ok 0 and the server's message. Notices, warnings and the
// absence of a function's value are handed to the connection's on_message callback as they
// arrive, except the notices and messages among rows read through row_source, which are that
// source's events; a result keeps only the last message, in one buffer, so that no number of
// them makes it grow.
#pragma once

#include <cstdint>

#include "client/connection.h"
#include "client/params.h"
#include "result/result.h"
#include "result/row_source.h"

namespace vorn::client {

// The fatal message a result carries when the connection was lost while its rows were received:
// the rows read so far stay, ok is 0, message_level MSG_FATAL.
constexpr const char* LOST_DURING_FETCH = "Connection lost while rows were received";

// --- execute.cpp ---

// Sends text (unchanged; the caller adds or strips a ";") as a statement without parameters and
// decodes the response. A new ResultSet owned by the caller, or null after a transport failure.
result::ResultSet* execute_sql(Connection* c, const char* text);

// Sends params->statement with every parameter (PARAM_BINARY as type 34, PARAM_TEXT as 32) and
// decodes the response. null after a transport failure. A slot below param_count left empty, or a
// statement too long for the wire, is refused before anything is sent: the result then has ok 0,
// MSG_ERROR and a message saying why. The list stays the caller's.
result::ResultSet* execute_params(Connection* c, const ParamList* params);

// As execute_params, but every parameter is sent with the one type code given (34 BLOB or 32 CLOB,
// the library's fixed-type variants).
result::ResultSet* execute_params_as(Connection* c, const ParamList* params, int16_t type);

// Whether the request of the last execute operation on c left whole. After one that returned
// null: false means the send itself failed and the server cannot have run the statement; true
// means it may have run it, and only its answer was lost.
bool request_left(const Connection* c);

// --- response.cpp ---

// Decodes the next response on c into a new ResultSet. With deferred_fetch 0 the rows of a query
// are read too (fetch_rows), unless fetch_on_demand is set: the result is then handed back after
// its column list with the rows still on the connection (a streamed result, result.h), to be read
// through row_source, one by one as they are asked for, on the caller's thread. Such a result is
// the connection's pending one until its rows have ended; the caller ends it where it decides to
// (finish_rows, cancel_rows); the next execute operation or read_response on the connection first
// reads the rest into it (keeping the rows); closing the connection ends it as lost. Sets its own recovery
// point: null after a transport failure at the top level (the partial result is released).
result::ResultSet* read_response(Connection* c);

// Reads the rows of a query result of c (after its column list) up to the end of the response,
// then sets complete. A transport failure closes the socket, keeps the rows read so far, marks the
// result ok 0 with the fatal LOST_DURING_FETCH message, sets complete and returns normally (a row
// source ends the same way at the row where the transport broke). A result that is already
// complete is left as it is (nothing is read). With deferred_fetch it may run on a second thread
// while another walks the rows (releasing the result then asks it to stop: "." every 200 rows,
// the rows up to the end of the response still stored); a streamed result must stay on the thread
// that reads it.
void fetch_rows(Connection* c, result::ResultSet* result);

// The rows of `result` still on c, read one by one through the returned source on the caller's
// thread: a ROW event per row stored, a NOTICE event for a notice among them (not handed to
// on_message), a MESSAGE event for a warning, error or fatal message (kept in the result too),
// END when they have ended (lost: a transport failure cut them off, as fetch_rows says). The
// source's finish reads the rest into the result (notices and warnings then go to on_message as
// they arrive, every message into the result). An empty
// source when result is not c's pending result (complete already, or never streamed). Valid
// while c is open and result not released.
result::RowSource row_source(Connection* c, result::ResultSet* result);

// Ends a pending result where the caller decides to. Both do nothing unless result is c's
// pending result, so a caller may end every result it is done with this way.
//   finish_rows: reads the rest of its rows into it (kept), as the source's finish does.
//   cancel_rows: asks the server to stop (one "." after every 200th row of the transfer, counted
//   from its first row) and reads the rest off, dropping the rows; notices and warnings on the
//   way go to on_message, messages into the result. The row count stays at the rows already
//   stored.
// After either the result is complete; the connection is ready for the next statement (or lost,
// when the transport broke on the way).
void finish_rows(Connection* c, result::ResultSet* result);
void cancel_rows(Connection* c, result::ResultSet* result);

}  // namespace vorn::client
