// Session parameters changed during a session: the Connection keeps the new value (so that a
// later login with these values restores it) and the matching SET statement goes to the server.
#pragma once

#include "client/connection.h"

namespace vorn::client {

// name: "char_set", "iso_level", "time_zone", "lock_timeout" or "auto_commit" (exact); value: a
// text or null. The old char_set/iso_level/time_zone copy is dropped first; with no value nothing
// is sent. lock_timeout takes a signed decimal (0 when no digit follows). auto_commit takes only
// "on" and "off" (lower case); anything else changes nothing and sends nothing. Single quotes in
// a quoted value are doubled. The SET statement's outcome, and a lost connection, are not reported.
void set_session_param(Connection* c, const char* name, const char* value);

}  // namespace vorn::client
