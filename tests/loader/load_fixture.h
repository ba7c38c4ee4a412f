// What the loader's tests share: a temporary folder that goes away with the test, a load run with
// its printed output and error log captured, and row fetching for comparing a table with the
// data file. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../client/capture_output.h"
#include "client/connection.h"
#include "loader/load.h"
#include "loader/settings.h"

namespace vorn::loadtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-load-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // Writes bytes to name; returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
    return file(name);
  }
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One load_table call with its settings as owned texts.
struct LoadCall {
  std::string table = {}, datafile = {}, ft = "'|'", rt = "X'0a'", log = {}, errlog = {};
  int32_t mode = loader::MODE_INSERT;
};

struct LoadOutcome {
  bool ok = false;
  std::string out;     // what load_table printed
  std::string errlog;  // the error log afterwards
};

inline LoadOutcome run_load(client::Connection* c, const TempDir& dir, LoadCall call) {
  if (call.log.empty()) call.log = dir.file("load.log");
  if (call.errlog.empty()) call.errlog = dir.file("load_err.log");
  loader::LoadSettings s;
  s.table = call.table.c_str();
  s.datafile = call.datafile.c_str();
  s.ft = call.ft.c_str();
  s.rt = call.rt.c_str();
  s.log = call.log.c_str();
  s.errlog = call.errlog.c_str();
  s.mode = call.mode;
  LoadOutcome o;
  testpeer::CaptureOutput cap;
  o.ok = loader::load_table(c, s);
  o.out = cap.text();
  o.errlog = slurp(call.errlog);
  return o;
}

// The final totals line, as load_table prints it last.
inline std::string totals(unsigned long long rows, unsigned bad) {
  return "\rload total " + std::to_string(rows) + " record " + std::to_string(bad) + " bad rows.";
}

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace vorn::loadtest
