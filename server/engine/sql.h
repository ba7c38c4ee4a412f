// SQL on SQLite: every statement of a request in order, parameters bound, each answered with its
// row set (rows.h) or the insert/update/delete counts, and the engine's errors as "E".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result/protocol.h"

namespace vorn::server {

struct Engine;

// One LOB parameter of a statement request.
struct Param {
  int16_t type = result::TYPE_BLOB;  // TYPE_BLOB, or TYPE_CLOB (bound as text)
  std::string data;
};

// Runs every statement of text in order, binding params to their markers in turn; stops at the
// first error (written as "E"). Writes no final "K".
void run_sql(Engine& e, std::string_view text, std::vector<Param>& params);

}  // namespace vorn::server
