// Statement execution and response decoding: the statement request, its optional LOB
// parameters, and the decoding of the tagged response into a ResultSet (result/result.h).
//
// Every execute operation sets a recovery point, sends the request and reads the response; a
// transport failure makes it return null (the caller reconnects). Server errors are not failures:
// they come back as a ResultSet with ok 0 and the server's message. Notices and the absence of a
// function's value are handed to the connection's on_message callback as they arrive.
#pragma once

#include <cstdint>

#include "client/connection.h"
#include "client/params.h"
#include "result/result.h"

namespace vorn::client {

// The fatal message a result carries when the connection was lost while its rows were received:
// the rows read so far stay, ok is 0, message_level MSG_FATAL.
constexpr const char* LOST_DURING_FETCH = "Connection lost while rows were received";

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

// Decodes the next response on c into a new ResultSet. With deferred_fetch 0 the rows of a query
// are read too (fetch_rows), unless fetch_on_demand is set: the result is then handed back after
// its column list with the rows still on the connection, and its row operations (result.h) read
// them one by one as they are asked for, on the caller's thread — server notices among the rows
// reach on_message at the row where they arrive. Such a result is the connection's pending one
// until its rows have ended: releasing it early sends the "." cancel every 200 rows and reads
// the rest off (dropping the rows); the next execute operation on the connection first reads the
// rest into it (keeping the rows); closing the connection ends it as lost. Sets its own recovery
// point: null after a transport failure at the top level (the partial result is released).
result::ResultSet* read_response(Connection* c);

// Reads the rows of a query result (after its column list) up to the end of the response, then
// sets complete. A transport failure closes the socket, keeps the rows read so far, marks the result
// ok 0 with the fatal LOST_DURING_FETCH message, sets complete and returns normally (an on-demand
// fetch ends the same way at the row where the transport broke). A result that is already
// complete, or has no connection, is left as it is (nothing is read). With deferred_fetch it may
// run on a second thread while another walks the rows; an on-demand result must not be given to
// another thread (its rows are read by whoever walks it).
void fetch_rows(result::ResultSet* result);

}  // namespace vorn::client
