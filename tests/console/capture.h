// Captures what the console prints through platform/output.h during one call.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/output.h"

namespace vorn::console::test {

template <typename Fn>
std::string capture_output(Fn&& fn) {
  FILE* f = tmpfile();
  if (!f) return "<tmpfile failed>";
  int old = platform::out_set_fd(fileno(f));
  fn();
  platform::out_flush();
  platform::out_set_fd(old);
  std::string got;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  fclose(f);
  return got;
}

}  // namespace vorn::console::test
