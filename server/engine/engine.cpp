// The engine's messages (see engine.h).
#include "engine/engine.h"

namespace vorn::server {

std::string engine_error(Engine& e) {
  std::string m = e.refusal.empty() ? std::string(sqlite3_errmsg(e.db)) : e.refusal;
  e.refusal.clear();
  return m;
}

}  // namespace vorn::server
