// Fuzzes the value rendering and the DESC argument check. The first bytes choose a type code, a
// place and a DATE_FORMAT; the rest is the value, copied into an exactly sized buffer (plus the
// NUL the result model guarantees) so that any read past the value is caught. The whole input is
// also a DESC argument.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/output.h"
#include "present/desc.h"
#include "present/render.h"
#include "result/calendar.h"

using namespace vorn::present;
using namespace vorn::result;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    vorn::platform::out_set_fd(::open("/dev/null", O_WRONLY));
    return true;
  }();
  (void)init;
  if (size < 3) return 0;
  int32_t type = static_cast<int8_t>(data[0]);  // -128..127 covers every code and unknown ones
  uint8_t choice = data[1];
  uint8_t order = data[2];
  ConsoleSettings s;
  s.null_text = (choice & 8) ? "" : "<NULL>";
  s.datef.set = (choice & 16) != 0;
  s.datef.year_pos = order & 3;
  s.datef.month_pos = (order >> 2) & 3;
  s.datef.day_pos = (order >> 4) & 3;
  s.datef.datef_p1 = "/";
  s.datef.datef_p2 = (order & 64) ? "" : "-";
  s.datef.datef_p3 = "T";
  std::vector<char> value(data + 3, data + size);
  value.push_back('\0');
  std::string out;
  for (Place place : {Place::SCREEN, Place::SPOOL, Place::EXPORT}) {
    out.clear();
    render_value(out, type, value.data(), static_cast<int32_t>(size - 3), s, place);
  }
  out.clear();
  render_hex(out, value.data(), static_cast<int32_t>(size - 3), Place::SCREEN);
  int64_t ms = 0;
  std::memcpy(&ms, data, size < 8 ? size : 8);
  CivilTime t = civil_from_ms(ms);
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.ms_of_day < 0) __builtin_trap();

  DescQuery q;
  desc_parse(std::string_view(reinterpret_cast<const char*>(data), size), q);
  return 0;
}
