// execute_tracked, the idle check and the ReplayList (see tracked.h).
#include "console/tracked.h"

#include "client/execute.h"
#include "console/bootstrap.h"
#include "console/text.h"
#include "platform/clock.h"
#include "result/result.h"

namespace vorn::console {

ReplayClass classify_for_replay(std::string_view text) {
  std::string_view t = skip_space(text);
  ReplayClass c;
  c.dml = istarts_with(t, "delete") || istarts_with(t, "update") || istarts_with(t, "insert");
  c.ends_transaction = istarts_with(t, "commit") || istarts_with(t, "create") ||
                       istarts_with(t, "truncate") || istarts_with(t, "alter") ||
                       istarts_with(t, "drop");
  if (istarts_with(t, "rollback")) {
    // Rolled-back work is never replayed; a rollback to a savepoint keeps the work before it.
    std::string_view rest = skip_space(t.substr(8));
    bool to_savepoint = istarts_with(rest, "to") && (rest.size() == 2 || is_space(rest[2]));
    if (!to_savepoint) c.ends_transaction = true;
  }
  return c;
}

void replay_transaction(ConsoleState& st) {
  for (const std::string& text : st.replay) {
    if (!st.conn) return;
    result::ResultSet* r = client::execute_sql(st.conn.get(), text.c_str());
    if (!r) return;
    result::result_free(r);
  }
}

result::ResultSet* execute_tracked(ConsoleState& st, const std::string& text, bool auto_commit) {
  const ReplayClass cls = classify_for_replay(text);
  const bool record = cls.dml && !auto_commit;
  const double now = static_cast<double>(platform::wall_seconds());
  if (&text != &st.current_statement) st.current_statement = text;

  if (st.max_idle_time && now - st.last_activity >= static_cast<double>(*st.max_idle_time)) {
    if (!reconnect(st)) return nullptr;
    replay_transaction(st);
  }
  if (!st.conn) return nullptr;

  st.last_activity = now;
  result::ResultSet* r = client::execute_sql(st.conn.get(), st.current_statement.c_str());
  // Without a result the server's view of the transaction is unknown: the list stays as it
  // was, so that the reconnection path replays it before the statement is retried.
  if (!r) return nullptr;
  if (cls.ends_transaction || st.settings.auto_commit) {
    st.replay.clear();
  } else if (record && (r->ok || r->message_level == result::MSG_WARNING)) {
    st.replay.push_back(st.current_statement);
  }
  return r;
}

}  // namespace vorn::console
