// LOAD [APPEND|REPLACE] TABLE name FROM STREAM ... FIELDS TERMINATED BY 'c' ...: the server side of
// the loader's stream.
#pragma once

#include <string_view>

namespace vorn::server {

struct Engine;

// The whole exchange of the LOAD statement text, its final "K" included. A stream whose framing is
// broken ends the session (SessionLost, after an "E" and "K").
void run_load(Engine& e, std::string_view text);

}  // namespace vorn::server
