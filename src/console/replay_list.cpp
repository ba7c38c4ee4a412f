// The ReplayList (see replay_list.h).
//
// Sections: the parameter bytes and giving up | one statement's effect | a text's answer | the
// announcement and the names.
#include "console/replay_list.h"

#include <algorithm>

#include "client/params.h"
#include "console/messages.h"
#include "platform/output.h"

namespace vorn::console {

using platform::out_printf;
using platform::out_puts;

namespace {

int64_t bytes_of(const client::ParamList* l) {
  int64_t n = 0;
  for (int32_t i = 0; l && i < l->param_count; ++i)
    if (l->params[i]) n += l->params[i]->length;
  return n;
}

// The open transaction took what the console will not send again: said once, and the parameter
// bytes it kept go (a lost connection now loses it whole).
void give_up_replay(ReplayList& t) {
  if (!t.replayable) return;
  t.replayable = false;
  for (ReplayEntry& e : t.entries) e.params.reset();
  t.param_bytes = 0;
  out_puts(msg::REPLAY_GIVEN_UP);
}

// Appends one entry; its parameter bytes count against the transaction's limit.
void append_entry(ReplayList& t, ReplayEntry e) {
  if (e.params && !t.replayable) e.params.reset();
  const int64_t n = bytes_of(e.params.get());
  t.entries.push_back(std::move(e));
  t.param_bytes += n;
  if (t.param_bytes > REPLAY_PARAM_BYTES_MAX) give_up_replay(t);
}

// ROLLBACK TO s: the work after the last SAVEPOINT s is undone, the savepoint itself stays. A
// savepoint the list does not hold was set where the console could not follow (inside a block,
// in a text it could not read): the list no longer says what the transaction holds.
void roll_back_to(ReplayList& t, const std::string& savepoint) {
  for (size_t i = t.entries.size(); i-- > 0;) {
    const ReplayEntry& e = t.entries[i];
    if (e.op != SavepointOp::SET || e.savepoint != savepoint) continue;
    t.entries.erase(t.entries.begin() + static_cast<std::ptrdiff_t>(i + 1), t.entries.end());
    t.param_bytes = 0;
    for (const ReplayEntry& kept : t.entries) t.param_bytes += bytes_of(kept.params.get());
    return;
  }
  give_up_replay(t);
}

// One statement's effect on the ReplayList once its answer came back (`ok`: it succeeded).
void record_statement(ReplayList& t, const ClassifiedStatement& s, std::string_view text,
                      const std::shared_ptr<const client::ParamList>& params, bool ok) {
  // The transaction ended whatever the answer: the server commits before a DDL statement runs,
  // and a failed ROLLBACK leaves nothing worth replaying.
  if (s.kind == StatementKind::ENDS_TRANSACTION || s.kind == StatementKind::ROLLBACK) {
    t.clear();
    return;
  }
  // A block or call that failed may still have done part of its work, a commit included.
  if (!ok && s.kind != StatementKind::OPAQUE) return;
  if (s.kind == StatementKind::READ_ONLY) return;
  if (s.op == SavepointOp::ROLLBACK_TO) return roll_back_to(t, s.savepoint);
  ReplayEntry e(std::string(text), params);
  e.kind = s.kind;
  e.op = s.op;
  e.savepoint = s.savepoint;
  append_entry(t, std::move(e));
}

// What a text that failed half-way leaves in the transaction: OPAQUE when one of its statements
// may have ended it or committed inside (its fate is unknown), CHANGES_DATA when one changes data
// (some of them may have run), READ_ONLY when none does.
StatementKind failed_text_kind(const std::vector<ClassifiedStatement>& stmts) {
  StatementKind k = StatementKind::READ_ONLY;
  for (const ClassifiedStatement& s : stmts) {
    switch (s.kind) {
      case StatementKind::READ_ONLY: break;
      case StatementKind::CHANGES_DATA:
      case StatementKind::SAVEPOINT: k = StatementKind::CHANGES_DATA; break;
      default: return StatementKind::OPAQUE;
    }
  }
  return k;
}

}  // namespace

void record_answer(ReplayList& t, const std::string& text,
                   const std::shared_ptr<const client::ParamList>& params, bool ok) {
  std::vector<ClassifiedStatement> stmts = classify_statements(text);
  if (stmts.empty()) return;
  if (params || stmts.size() == 1) {
    ClassifiedStatement whole = stmts.size() == 1 ? stmts[0] : ClassifiedStatement{};
    if (stmts.size() != 1) whole.kind = kind_of_text(text);
    record_statement(t, whole, text, params, ok);
    return;
  }
  if (!ok) {
    // Some of the statements before the one that failed may have run: the list no longer says
    // what the transaction holds, and sending the text again would not say it either.
    const StatementKind k = failed_text_kind(stmts);
    if (k == StatementKind::READ_ONLY) return;
    ReplayEntry e(text);
    e.kind = k;
    e.replayable = false;
    append_entry(t, std::move(e));
    if (k == StatementKind::CHANGES_DATA) give_up_replay(t);
    return;
  }
  for (const ClassifiedStatement& s : stmts) record_statement(t, s, s.text, nullptr, true);
}

void add_unreplayable(ReplayList& t, const std::string& what) {
  ReplayEntry e(what);
  e.replayable = false;
  t.entries.push_back(std::move(e));
  give_up_replay(t);
}

std::string statement_name(std::string_view text) {
  constexpr int NAME_CHARACTERS = 60;
  std::string name;
  int characters = 0;
  bool blank = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == 0x7F) {
      blank = !name.empty();
      continue;
    }
    const bool starts_character = (c & 0xC0) != 0x80;
    if (starts_character && characters + (blank ? 1 : 0) >= NAME_CHARACTERS) return name + "...";
    if (blank) {
      name.push_back(' ');
      ++characters;
      blank = false;
    }
    name.push_back(static_cast<char>(c));
    if (starts_character) ++characters;
  }
  return name;
}

bool holds_opaque(const ReplayList& t) {
  return std::any_of(t.entries.begin(), t.entries.end(),
                     [](const ReplayEntry& e) { return e.kind == StatementKind::OPAQUE; });
}

void announce_lost(ReplayList& t) {
  if (t.empty()) return;
  out_printf(holds_opaque(t) ? msg::TRANSACTION_FATE_UNKNOWN : msg::TRANSACTION_LOST,
             static_cast<int>(t.entries.size()));
  for (const ReplayEntry& e : t.entries)
    out_printf(msg::TRANSACTION_STATEMENT, statement_name(e.text).c_str());
  t.clear();
}

}  // namespace vorn::console
