// The TABLDR command (tabldr.h): parse, check, load, report.
#include "loader/tabldr.h"

#include "loader/load.h"
#include "loader/messages.h"
#include "loader/settings.h"
#include "platform/clock.h"
#include "platform/output.h"

namespace vorn::loader {
namespace {

// The settings start right after the six letters of the command word.
constexpr size_t SETTINGS_START = 6;

// The first required setting that is missing, as its message; null when all are there.
const char* missing_setting(const LoadSettings& s) {
  if (!s.table) return msg::LOSS_TABLE;
  if (!s.datafile) return msg::LOSS_DATA_FILE;
  if (!s.ft) return msg::LOSS_FIELD_SEPARATOR;
  if (!s.rt) return msg::LOSS_ROW_SEPARATOR;
  return nullptr;
}

}  // namespace

bool run_tabldr(client::Connection* c, std::string& line) {
  const size_t start = line.size() < SETTINGS_START ? line.size() : SETTINGS_START;
  LoadSettings s = parse_settings(line.data(), start, line.size());
  if (const char* why = missing_setting(s)) {
    platform::out_puts(why);
    return false;
  }
  const int64_t before = platform::clock_ms();
  const bool ok = load_table(c, s);
  platform::out_printf(ok ? msg::LOAD_SUCCEEDED : msg::LOAD_FAILED, s.table);
  platform::out_printf(msg::USE_TIME, static_cast<int>(platform::clock_ms() - before));
  return ok;
}

}  // namespace vorn::loader
