// TABLDR and SQLLDR through vornsql against vornd, through pipes: the command's exact output for
// a load, for each missing setting, a bad row terminator and a data file that cannot be opened,
// and the logs it leaves (by default in the current folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/console_run.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

class Tabldr : public ::testing::Test {
 protected:
  Tabldr() {
    srv_ = std::make_unique<Vornd>(
        testsupport::quiet_config("create table t(a integer not null, b varchar(10));"));
    // vornsql runs in a folder of its own: the data files and the default logs are relative.
    dir_ = std::filesystem::temp_directory_path() / ("vorn-tabldr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~Tabldr() override {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_TRUE(srv_->running()) << srv_->error(); }

  void write(const std::string& name, const std::string& bytes) { write_file(dir_ / name, bytes); }

  // The output of a session after its first prompt, with the timings normalised.
  std::string session(const std::string& input) {
    RunResult r = run_piped(login_args(*srv_), {{input + "exit\n"}});
    EXPECT_FALSE(r.timed_out);
    std::string out = normalize_times(r.out);
    size_t first = out.find(P);
    return first == std::string::npos ? out : out.substr(first + P.size());
  }

  std::unique_ptr<Vornd> srv_;
  std::filesystem::path dir_, old_;
};

TEST_F(Tabldr, LoadsAFileWithTheDefaultLogs) {
  write("a.txt", "1|one\n2|two\nx|bad\n3|three");
  std::string out = session("TABLDR table=t datafile=a.txt ft='|' rt=X'0a'\nselect count(*) from t;\n");
  EXPECT_EQ(out.substr(0, out.find(P)),
            "append_mode:0\r\n\rload total 4 record 0 bad rows.\rload total 4 record 1 bad rows."
            "\r\nLoad table t Sucessed\r\n\r\n" +
                UT);
  EXPECT_NE(out.find("\r\n3 |\r\n"), std::string::npos) << out;  // count(*) after the load
  EXPECT_EQ(read_file("vorn_load.log"), "");
  std::string err = read_file("vorn_load_err.log");
  EXPECT_EQ(err.rfind("W\trow 3: ", 0), 0u) << err;
}

TEST_F(Tabldr, ChecksAndFailures) {
  write("a.txt", "1|one\n");
  struct Case {
    const char* line;
    std::string out;
  } cases[] = {
      {"tabldr datafile=a.txt ft='|' rt=X'0a'", "Loss table name\r\n\r\n"},
      {"tabldr table=t ft='|' rt=X'0a'", "Loss data file path\r\n"},
      {"tabldr table=t datafile=a.txt", "Loss field separator\r\n"},
      {"tabldr table=t datafile=a.txt ft='|'", "Loss row separator\r\n"},
      {"tabldr table=t datafile=a.txt ft='|' rt=X'0g'",
       "Row separator error\r\n\r\n\r\nLoad table t failed\r\n\r\n" + UT},
      {"tabldr table=t datafile=a.txt ft='|' rt=12345678",
       "Row separator error\r\n\r\n\r\nLoad table t failed\r\n\r\n" + UT},
      {"tabldr table=t datafile=nosuch.txt ft='|' rt=X'0a'",
       "Open data file nosuch.txt failed\r\n\r\n\r\nLoad table t failed\r\n\r\n" + UT},
      {"tabldr table=t datafile=. ft='|' rt=X'0a'",
       "Open data file . failed\r\n\r\n\r\nLoad table t failed\r\n\r\n" + UT},
      {"tabldr table=t datafile=a.txt ft='|' rt=X'0a' errlog=no/such/dir/e.log",
       "Open error log file no/such/dir/e.log failed\r\n\r\n\r\nLoad table t failed\r\n\r\n" + UT},
      {"sqlldr table=t datafile=a.txt ft='|' rt=X'0a'", ""},  // the connection check only
  };
  for (const auto& k : cases) {
    std::string out = session(std::string(k.line) + "\n");
    EXPECT_EQ(out, k.out + P) << k.line;
  }
}

}  // namespace
}  // namespace vorn::e2e
