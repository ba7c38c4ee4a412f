// The execute operations: the statement request with or without LOB parameters. Each sets a
// recovery point, sends, and hands over to read_response (response.cpp).
#include "client/execute.h"

#include <cstdio>
#include <cstring>

#include "client/internal.h"
#include "client/wire.h"

namespace vorn::client {

using result::ResultSet;

namespace {

// A result for a request refused before anything was sent: the connection is untouched.
ResultSet* refused(const char* text) {
  ResultSet* r = result::result_new();
  result::result_set_ok(r, 0);
  result::result_set_message(r, result::MSG_ERROR, text, std::strlen(text));
  result::result_set_complete(r);
  return r;
}

constexpr const char* TOO_LONG = "Statement too long to send";

bool sendable_length(const char* text) { return std::strlen(text) <= result::MAX_STATEMENT_TEXT; }

// type < 0: each parameter's own kind decides (BLOB 34 or CLOB 32).
ResultSet* execute_with_params(Connection* c, const ParamList* list, int16_t type) {
  if (c == nullptr || list == nullptr || list->statement == nullptr) return nullptr;
  if (!sendable_length(list->statement)) return refused(TOO_LONG);
  for (int32_t i = 0; i < list->param_count; ++i) {
    if (list->params[i] == nullptr) {
      char text[96];
      std::snprintf(text, sizeof text, "Parameter %d has no value; nothing was sent", i);
      return refused(text);
    }
  }
  c->request_left = 0;
  finish_pending_rows(c);
  try {
    RecoveryPoint rp(c);
    put_statement_text(c, list->statement);
    flush_send(c);
    put_int32(c, list->param_count);
    for (int32_t i = 0; i < list->param_count; ++i) {
      const ParamValue* v = list->params[i];
      int16_t t = type >= 0
                      ? type
                      : static_cast<int16_t>(v->kind == PARAM_TEXT ? result::TYPE_CLOB : result::TYPE_BLOB);
      put_int16(c, result::PARAM_HEADER_FIRST);
      put_int16(c, result::PARAM_HEADER_SECOND);
      put_int16(c, t);
      put_int32(c, v->length);
      put_bytes(c, v->data, static_cast<size_t>(v->length));
    }
    flush_send(c);
    // A write that failed closed the socket (wire.h): the request did not leave whole.
    c->request_left = connection_open(c) ? 1 : 0;
  } catch (const TransportFailure&) { return nullptr; }
  return read_response(c);
}

}  // namespace

ResultSet* execute_sql(Connection* c, const char* text) {
  if (c == nullptr || text == nullptr) return nullptr;
  if (!sendable_length(text)) return refused(TOO_LONG);
  c->request_left = 0;
  finish_pending_rows(c);
  try {
    RecoveryPoint rp(c);
    send_statement(c, text);
    // A write that failed closed the socket (wire.h): the request did not leave whole.
    c->request_left = connection_open(c) ? 1 : 0;
  } catch (const TransportFailure&) { return nullptr; }
  return read_response(c);
}

bool request_left(const Connection* c) { return c != nullptr && c->request_left != 0; }

ResultSet* execute_params(Connection* c, const ParamList* params) {
  return execute_with_params(c, params, -1);
}

// A negative type behaves exactly like execute_params.
ResultSet* execute_params_as(Connection* c, const ParamList* params, int16_t type) {
  return execute_with_params(c, params, type);
}

}  // namespace vorn::client
