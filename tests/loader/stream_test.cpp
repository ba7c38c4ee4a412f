// load_table against a scripted peer on a socket pair: the exact bytes of the stream (statement,
// the 8-byte exchange, framed batches, end marker), the reply records, and peers that break the
// connection at each point of the exchange. A lost connection must end the load with false, the
// reader joined and the socket closed, never a hang.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "../client/scripted_peer.h"
#include "load_fixture.h"
#include "loader/messages.h"

using namespace vorn;
using loadtest::LoadOutcome;
using loadtest::run_load;
using loadtest::TempDir;
using loadtest::totals;
using testpeer::be;
using testpeer::PairedConnection;
using testpeer::PeerSocket;
using testpeer::Response;
using testpeer::statement_request;

namespace {

const std::string STMT =
    "LOAD TABLE t         FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL 1,1 ;";

// The peer's side up to the batches: the statement, "K", the 8 bytes each way.
bool accept_stream(PeerSocket& p) {
  std::string head = statement_request(STMT) + be<int32_t>(0);
  if (p.read_exact(head.size()) != head) return false;
  p.send("K");
  if (p.read_exact(8, head.size()) != std::string(8, '\0')) return false;
  p.send(std::string(8, '\x01'));
  p.got.clear();
  return true;
}

// One load of a data file against `peer`, which runs on a thread of its own at the other end of
// a socket pair. The connection stays for the checks that follow.
struct PeerLoad {
  TempDir dir;
  PairedConnection pc;

  LoadOutcome run(const std::string& data, const std::function<void(PeerSocket&)>& peer,
                  const std::string& rt = "X'0a'") {
    std::thread t([&] { peer(pc.peer); });
    LoadOutcome o = run_load(pc.c, dir, {.table = "t", .datafile = dir.write("d.txt", data), .rt = rt});
    t.join();
    return o;
  }
  bool open() const { return client::connection_open(pc.c); }
};

// The framed batch of each file and the end marker, nothing more; an empty file sends the end
// marker alone.
TEST(Stream, BytesOnTheWire) {
  struct Case {
    std::string data, rt, batch;  // batch: the framed rows expected
    uint32_t rows;
  } cases[] = {
      {"a|b|c\n", "X'0a'", be<uint32_t>(6) + "a|b|c|", 1},
      {"a|b|\n", "X'7c0a'", be<uint32_t>(3) + "a|b", 1},
      {"1\r\n\r\n2", "X'0d0a'", be<uint32_t>(2) + "1|" + be<uint32_t>(1) + "|" + be<uint32_t>(2) + "2|", 3},
      {"", "X'0a'", "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.data);
    const std::string want =
        (k.rows == 0 ? ""
                     : be<uint32_t>(k.rows) + be<uint32_t>(static_cast<uint32_t>(k.batch.size())) + k.batch) +
        be<int32_t>(0);
    PeerLoad load;
    std::string wire;
    bool accepted = false;
    LoadOutcome o = load.run(
        k.data,
        [&](PeerSocket& p) {
          accepted = accept_stream(p);
          if (!accepted) return;
          wire = p.read_exact(want.size());
          p.send(Response().tag('K').bytes());
          p.drain(100);  // nothing more may come
          wire += p.got.substr(want.size());
        },
        k.rt);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(wire, want);
    EXPECT_TRUE(o.ok) << o.out;
    // A totals line for each batch, then the final one.
    EXPECT_EQ(o.out, "append_mode:0\r\n" + (k.rows == 0 ? "" : totals(k.rows, 0)) + totals(k.rows, 0));
    EXPECT_TRUE(load.open());
  }
}

TEST(Stream, ReplyRecordsAreLoggedAndCounted) {
  PeerLoad load;
  LoadOutcome o = load.run("x\ny\n", [](PeerSocket& p) {
    if (!accept_stream(p)) return;
    p.read_exact(8 + 4 + 4 + 4);
    // two warnings with an unknown byte between them, an empty warning, then the end
    p.send(Response()
               .tag('W')
               .text("row 1: bad")
               .tag('Z')
               .tag('W')
               .text("row 2: worse")
               .tag('W')
               .text("")
               .tag('K')
               .bytes());
  });
  EXPECT_TRUE(o.ok) << o.out;
  EXPECT_EQ(o.errlog, "W\trow 1: badW\trow 2: worseW\t");
  EXPECT_TRUE(loadtest::ends_with(o.out, totals(2, 3))) << o.out;
}

TEST(Stream, AnErrorRecordStopsTheBatchesAndFailsTheLoad) {
  // Enough rows for several batches: the peer answers the first one with "E", and the loader must
  // end the stream soon after instead of sending the whole file.
  std::string data;
  for (int i = 0; data.size() < 40u << 20; ++i) data += std::to_string(i) + "|some text to make a row\n";
  size_t received = 0;
  PeerLoad load;
  LoadOutcome o = load.run(data, [&](PeerSocket& p) {
    if (!accept_stream(p)) return;
    p.read_exact(1 << 20);
    p.send(Response().tag('E').text("load stopped: disk full").bytes());
    // Read and drop the rest, as a server does, up to the end marker after the last batch.
    size_t off = 0;
    for (;;) {
      std::string h = p.read_exact(4, off);
      if (h.size() < 4) return;
      if (h == be<int32_t>(0)) break;
      uint32_t n = result::load_be<uint32_t>(p.read_exact(8, off).data() + 4);
      if (p.read_exact(8 + n, off).size() < 8 + n) return;
      off += 8 + n;
    }
    received = off;
    p.send("K");
  });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.errlog, "E\tload stopped: disk full");
  EXPECT_NE(o.out.find("\xB5\xBC\xC8\xEB\xB4\xED\xCE\xF3:load stopped: disk full\r\n"), std::string::npos)
      << o.out;
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, data.size() / 2) << "the batches went on after the error";
  EXPECT_TRUE(load.open());
}

TEST(Stream, RefusedStatement) {
  std::string after;
  PeerLoad load;
  LoadOutcome o = load.run("1\n", [&](PeerSocket& p) {
    p.read_exact(statement_request(STMT).size() + 4);
    p.send(Response().tag('E').text("no such table").tag('K').bytes());
    p.got.clear();
    p.drain(200);
    after = p.got;
  });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.out, "append_mode:0\r\nno such table\r\n\r\n");
  EXPECT_EQ(o.errlog, "no such table");
  EXPECT_EQ(after, "") << "nothing may follow a refused statement";
  EXPECT_TRUE(load.open());
}

// A peer that closes at a given point of the exchange.
enum class CloseAt { BEFORE_VERDICT, BEFORE_ACK, DURING_BATCHES, BEFORE_END_REPLY };

TEST(Stream, PeerClosingAtAnyPointIsALostConnection) {
  std::string data;
  for (int i = 0; data.size() < 24u << 20; ++i) data += std::to_string(i) + "|row\n";
  for (CloseAt at :
       {CloseAt::BEFORE_VERDICT, CloseAt::BEFORE_ACK, CloseAt::DURING_BATCHES, CloseAt::BEFORE_END_REPLY}) {
    SCOPED_TRACE(static_cast<int>(at));
    PeerLoad load;
    LoadOutcome o = load.run(at == CloseAt::BEFORE_END_REPLY ? "1\n" : data, [&](PeerSocket& p) {
      p.read_exact(statement_request(STMT).size() + 4);
      if (at == CloseAt::BEFORE_VERDICT) return p.close();
      p.send("K");
      if (at == CloseAt::BEFORE_ACK) return p.close();
      p.read_exact(8, p.got.size());
      p.send(std::string(8, '\0'));
      p.got.clear();
      if (at == CloseAt::DURING_BATCHES) {
        p.read_exact(1 << 20);
        return p.close();
      }
      p.read_exact(8 + 6 + 4);  // the one batch and the end marker, then no "K"
      p.close();
    });
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(loadtest::ends_with(o.out, loader::msg::CONNECTION_LOST)) << o.out;
    EXPECT_FALSE(load.open());
  }
}

}  // namespace
