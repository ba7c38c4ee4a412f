// Captures what the console prints through platform/output.h during one call, with the client
// tests' output capture.
#pragma once

#include <string>

#include "../client/capture_output.h"

namespace vorn::console::test {

template <typename Fn>
std::string capture_output(Fn&& fn) {
  testpeer::CaptureOutput out;
  fn();
  return out.text();
}

}  // namespace vorn::console::test
