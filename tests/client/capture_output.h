// Captures what the client library prints through the output layer (platform/output.h) while the
// object lives: the text of notices, "function return NONE", refused logins. Header-only.
//
//   CaptureOutput out;
//   ... run the client ...
//   EXPECT_EQ(out.text(), "hello\r\n");
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/output.h"

namespace vorn::testpeer {

struct CaptureOutput {
  std::string path;
  int fd = -1, saved = -1;
  CaptureOutput() {
    char tmpl[] = "/tmp/vorn_out_XXXXXX";
    fd = mkstemp(tmpl);
    fcntl(fd, F_SETFL, O_APPEND);  // writes always land at the end, whoever moved the offset to read
    path = tmpl;
    platform::out_flush();
    saved = platform::out_set_fd(fd);
  }
  // Everything printed so far (the output layer is flushed first).
  std::string text() {
    platform::out_flush();
    std::string s;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  ~CaptureOutput() {
    platform::out_flush();
    platform::out_set_fd(saved);
    close(fd);
    unlink(path.c_str());
  }
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;
};

}  // namespace vorn::testpeer
