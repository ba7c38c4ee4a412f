// The ReplayList: the open transaction as the console keeps it for a new connection while
// AUTO_COMMIT is off. What each answered statement does to it (by its kind, replay_class.h), the
// parameter bytes it may keep, what makes it impossible to replay, and the lines that announce it
// lost. Sending it on a new connection is the execution layer's (execute.h, restore_transaction).
//
//   answered text --> ends the transaction or rollback --> emptied (replayable again)
//        |            ROLLBACK TO s --> cut after the last SAVEPOINT s; no such savepoint -->
//        |                              given up
//        |            read-only, or failed (not a block or call) --> nothing
//        |            failed half-way among several statements --> appended, given up
//        +----------> changes data, savepoint, block or call --> appended; parameter bytes past
//                     REPLAY_PARAM_BYTES_MAX --> given up
//   given up: said once at once ("... can no longer be replayed ..."), its parameter bytes freed;
//   a lost connection then loses the transaction whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/replay_class.h"

namespace vorn::client {
struct ParamList;
}

namespace vorn::console {

// One statement of the open transaction as it is replayed after a reconnection: its text, and the
// parameters bound from files when it was sent with them ("<%", "<#"), kept so that the replay
// sends the same bytes again. `kind` is CHANGES_DATA, SAVEPOINT or OPAQUE (an OPAQUE entry means
// that the transaction's fate is unknown once the connection is lost: it may have committed
// inside). An entry that is not `replayable` (a load, a text that failed half-way, a parameter
// statement whose bytes were given up) is there to be named when the transaction is lost.
struct ReplayEntry {
  std::string text;
  std::shared_ptr<const client::ParamList> params;  // null: a plain statement
  StatementKind kind = StatementKind::CHANGES_DATA;
  SavepointOp op = SavepointOp::NONE;
  std::string savepoint;
  bool replayable = true;

  ReplayEntry(std::string t, std::shared_ptr<const client::ParamList> p = nullptr)  // NOLINT: implicit
      : text(std::move(t)), params(std::move(p)) {}
};

// The parameter bytes a transaction keeps for its replay; past them it can no longer be replayed.
inline constexpr int64_t REPLAY_PARAM_BYTES_MAX = int64_t{64} << 20;

// The open transaction's statements while AUTO_COMMIT is off, in order: replayed whole after a
// reconnection, or announced lost and named, never replayed in part. Once `replayable` is false
// (said at once), a lost connection loses it.
struct ReplayList {
  std::vector<ReplayEntry> entries;
  int64_t param_bytes = 0;  // the parameter bytes the entries hold
  bool replayable = true;

  bool empty() const { return entries.empty(); }
  // The transaction ended (or was lost): a new one starts replayable.
  void clear() {
    entries.clear();
    param_bytes = 0;
    replayable = true;
  }
};

// The ReplayList after `text` was answered (`ok`: it succeeded, or only warned), sent with
// `params` when given: statement by statement, or, for a statement with parameters, as one
// statement of the text's strongest kind. May say at once that the replay was given up.
void record_answer(ReplayList& t, const std::string& text,
                   const std::shared_ptr<const client::ParamList>& params, bool ok);

// Appends what cannot be sent again (`what` names it: a load) and gives the replay up.
void add_unreplayable(ReplayList& t, const std::string& what);

// True when the list holds a block or call: the transaction's fate is unknown once the
// connection is lost (it may have committed inside).
bool holds_opaque(const ReplayList& t);

// Announces the transaction lost (its fate unknown when it held a block or call), with its
// statement count and each statement named on a line of its own, and empties the list. Nothing
// when it is empty.
void announce_lost(ReplayList& t);

// The name of a statement in the console's lines: its first 60 characters, each run of white
// space and control characters one blank, "..." when there is more.
std::string statement_name(std::string_view text);

}  // namespace vorn::console
