// Notices and warnings are written as they arrive, in order, on every path a response takes (a
// statement's answer, rows read as they are listed, the export's batches, a script's text, a
// statement with parameters), and the console's memory stays flat however many there are:
// vornsql against a fake server that answers each request with what the test scripts, so that it
// can send far more of them, and in places, than vornd would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/scripted_peer.h"
#include "tests/e2e/console_run.h"
#include "tests/server/proc_probe.h"

namespace vorn::e2e {
namespace {

using testpeer::be;
using testpeer::PeerSocket;
using testpeer::Response;
using testpeer::ScriptedPeer;

// How the fake server answers one statement text: it sends the bytes itself (a stream may be long).
using Answer = std::function<void(PeerSocket&)>;

// A fake server for one console session: it takes any plain login, then reads request after
// request (with or without parameters) and answers each with the Answer of the first key its
// text starts with, or with a bare "K". It ends when the console goes.
class FakeServer {
 public:
  explicit FakeServer(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)), peer_([this](PeerSocket& s) { serve(s); }) {}
  uint16_t port() const { return peer_.port(); }
  // The statement texts received, in order (after the login).
  std::vector<std::string> texts() {
    peer_.join();
    return texts_;
  }

 private:
  void serve(PeerSocket& s) {
    if (s.read_until("version = '202'").empty()) return;
    s.send("K");
    size_t pos = s.got.size();
    for (;;) {
      if (s.read_exact(5, pos).size() < 5 || s.got[pos] != '?') return;
      const size_t len = static_cast<uint32_t>(result::load_be<int32_t>(s.got.data() + pos + 1));
      const std::string text = s.read_exact(len, pos + 5);
      pos += 5 + len + 1;  // and its zero byte
      const std::string count = s.read_exact(4, pos);
      if (count.size() < 4) return;
      pos += 4;
      for (int32_t i = 0, n = result::load_be<int32_t>(count.data()); i < n; ++i) {
        const std::string head = s.read_exact(10, pos);  // three int16 and the length
        if (head.size() < 10) return;
        pos += 10 + static_cast<uint32_t>(result::load_be<int32_t>(head.data() + 6));
      }
      texts_.push_back(text);
      answer(s, text);
    }
  }
  void answer(PeerSocket& s, const std::string& text) {
    for (const auto& [key, a] : answers_) {
      if (text.rfind(key, 0) == 0) return a(s);
    }
    s.send("K");
  }

  std::map<std::string, Answer> answers_;
  std::vector<std::string> texts_;
  ScriptedPeer peer_;
};

std::vector<std::string> console_args(const FakeServer& srv) {
  return {"NSSL", "127.0.0.1", std::to_string(srv.port()), "test", "u", "p"};
}

std::string header(const FakeServer& srv) {
  return BANNER + "\r\nConnect to 127.0.0.1:" + std::to_string(srv.port()) + " test u \r\nConnect ok.\r\n" +
         P;
}

std::string warned(const std::string& text) { return "Warnning: " + text + "\r\n\r\n"; }

Answer bytes(std::string b) {
  return [b = std::move(b)](PeerSocket& s) { s.send(b); };
}

// Each notice and warning on the screen where it arrived, on each path, in arrival order; the
// closing message line is the error's alone (a warning after it does not take its place).
TEST(NoticesAndWarnings, WrittenWhereTheyArriveOnEveryPath) {
  const std::string rows = Response()
                               .columns({{"n", result::TYPE_INTEGER}})
                               .row({be<int32_t>(1)})
                               .tag('M')
                               .text("n1")
                               .tag('W')
                               .text("w1")
                               .row({be<int32_t>(2)})
                               .tag('W')
                               .text("w2")
                               .tag('M')
                               .text("n2")
                               .tag('K')
                               .bytes();
  const std::string failing = Response()
                                  .columns({{"n", result::TYPE_INTEGER}})
                                  .row({be<int32_t>(1)})
                                  .tag('W')
                                  .text("w3")
                                  .tag('E')
                                  .text("bad")
                                  .tag('W')
                                  .text("w4")
                                  .tag('K')
                                  .bytes();
  const std::string top =
      Response().tag('M').text("a").tag('W').text("b").tag('M').text("c").tag('U').i32(3).tag('K').bytes();
  const std::string batch = Response()
                                .columns({{"n", result::TYPE_INTEGER}})
                                .tag('M')
                                .text("in the batch")
                                .row({be<int32_t>(7)})
                                .tag('K')
                                .bytes();
  FakeServer srv(
      {{"select n from rows", bytes(rows)},
       {"select n from failing", bytes(failing)},
       {"update", bytes(top)},
       {"insert",
        bytes(Response().tag('M').text("p1").tag('W').text("p2").tag('I').text("1").tag('K').bytes())},
       {"script", bytes(Response().tag('W').text("s1").tag('M').text("s2").tag('K').bytes())},
       {"fetch", bytes(batch)},
       {"close", bytes(Response().tag('W').text("closed").tag('K').bytes())}});
  char tmpl[] = "/tmp/vorn-notices-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  write_file(dir + "/p.txt", "bytes");
  write_file(dir + "/s.sql", "script;");
  RunResult r =
      run_piped(console_args(srv), {{"select n from rows;\nselect n from failing;\nupdate t set a = 1;\n"
                                     "insert into t values(?); <% " +
                                     dir +
                                     "/p.txt;\n"
                                     "execfile2 " +
                                     dir +
                                     "/s.sql\n"
                                     "select n from e >$ " +
                                     dir + "/e.txt;\n"}});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(
      normalize_times(r.out),
      header(srv) + heading({"n"}) + "1 |\r\n" + "n1\r\n" + warned("w1") + "2 |\r\n" + warned("w2") +
          "n2\r\n" + total(2) + UT + P +  // rows on demand
          heading({"n"}) + "1 |\r\n" + warned("w3") + warned("w4") + "Error: bad\r\n\r\n" + P +  // an error
          "a\r\n" + warned("b") + "c\r\n" + effected(3) + UT + P +                               // no rows
          "p1\r\n" + warned("p2") + UT + P +  // with parameters
          "Current file is " + dir + "/s.sql\nfile_size 7\nscript;\n" + "Error in " + dir +
          "/s.sql, piece 1:\r\n" + warned("s1") + "s2\r\n" + "\r\nUse time:N ms.      \r\n" + P +  // a script
          "in the batch\r\n" + "\r\nTotal:1 record" + warned("closed") + P);  // the export
  EXPECT_EQ(read_file(dir + "/e.txt"), "7|\r\n");
  std::filesystem::remove_all(dir);
}

// Counts each of `patterns` in a stream that arrives in pieces (a match may span two).
class StreamCounter {
 public:
  explicit StreamCounter(std::vector<std::string> patterns)
      : patterns_(std::move(patterns)), counts_(patterns_.size()) {
    for (const std::string& p : patterns_) longest_ = std::max(longest_, p.size());
  }
  void feed(const char* bytes, size_t n) {
    std::string window = carry_;
    window.append(bytes, n);
    for (size_t k = 0; k < patterns_.size(); ++k) {
      const std::string& p = patterns_[k];
      // A match wholly inside the carry was counted with the piece before.
      size_t at = carry_.size() >= p.size() ? carry_.size() - p.size() + 1 : 0;
      while ((at = window.find(p, at)) != std::string::npos) {
        ++counts_[k];
        at += p.size();
      }
    }
    tail_ = window.size() > 4096 ? window.substr(window.size() - 4096) : window;
    carry_ = window.size() >= longest_ ? window.substr(window.size() - (longest_ - 1)) : window;
  }
  long count(size_t k) const { return counts_[k]; }
  const std::string& tail() const { return tail_; }

 private:
  std::vector<std::string> patterns_;
  std::vector<long> counts_;
  size_t longest_ = 1;
  std::string carry_, tail_;
};

// Streams `n` items, each made by `item(i)`, in pieces of about 1 MiB.
void stream(PeerSocket& s, long n, const std::function<void(Response&, long)>& item) {
  Response piece;
  for (long i = 0; i < n; ++i) {
    item(piece, i);
    if (piece.size() >= (1u << 20)) {
      if (!s.send(piece.bytes())) return;
      piece = Response();
    }
  }
  s.send(piece.bytes());
}

// 10,000,000 notices (and 1,000,000 warnings among them) answering one statement, then 1,000,000
// rows with a notice before each (and a warning before every tenth): every one is written, and
// the console's peak memory stays under 64 MiB (kept, the warnings alone would take more).
TEST(NoticesAndWarnings, TenMillionNoticesKeepTheMemoryFlat) {
  constexpr long NOTICES = 10000000;
  constexpr long ROWS = 1000000;
  static const std::string BETA = "beta " + std::string(95, 'b');
  static const std::string DELTA = "delta " + std::string(94, 'd');
  FakeServer srv({{"notices",
                   [](PeerSocket& s) {
                     stream(s, NOTICES, [](Response& r, long i) {
                       r.tag('M').text("alpha");
                       if (i % 10 == 9) r.tag('W').text(BETA);
                     });
                     s.send(Response().tag('M').text("all sent 1").tag('K').bytes());
                   }},
                  {"rows", [](PeerSocket& s) {
                     s.send(Response().columns({{"n", result::TYPE_INTEGER}}).bytes());
                     stream(s, ROWS, [](Response& r, long i) {
                       r.tag('M').text("gamma");
                       if (i % 10 == 0) r.tag('W').text(DELTA);
                       r.row({be<int32_t>(static_cast<int32_t>(i))});
                     });
                     s.send(Response().tag('M').text("all sent 2").tag('K').bytes());
                   }}});

  std::vector<std::string> args = console_args(srv);
  args.insert(args.begin(), vornsql_path());
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setsid();
    auto argv = c_argv(args);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string input = "set heading off\nnotices;\nrows;\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));

  StreamCounter counter({"alpha\r\n", warned(BETA), "gamma\r\n", warned(DELTA), "all sent 2\r\n"});
  long peak_kib = -1;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      exited = true;
      break;
    }
    counter.feed(buf, static_cast<size_t>(n));
    if (peak_kib < 0 && counter.count(4) == 1 && counter.tail().find("records.") != std::string::npos) {
      // Both statements are done and the console still runs: its peak so far is the one to judge.
      peak_kib = testprobe::status_value(pid, "VmHWM");
      ASSERT_EQ(::write(in[1], "exit\n", 5), 5);
      ::close(in[1]);
    }
  }
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  if (peak_kib < 0) ::close(in[1]);
  ASSERT_TRUE(exited) << "the console did not finish in time: " << counter.tail();
  EXPECT_EQ(counter.count(0), NOTICES);
  EXPECT_EQ(counter.count(1), NOTICES / 10);
  EXPECT_EQ(counter.count(2), ROWS);
  EXPECT_EQ(counter.count(3), ROWS / 10);
  EXPECT_NE(counter.tail().find("\r\nTotal 1000000 records.\r\n"), std::string::npos) << counter.tail();
  ASSERT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 64 * 1024) << "peak resident memory of the console, KiB";
  std::printf("peak resident memory of the console: %ld KiB\n", peak_kib);
}

}  // namespace
}  // namespace vorn::e2e
