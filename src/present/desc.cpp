// DESC (see desc.h): the argument check with its messages, the query text, and the layout of
// the column descriptions.
#include "present/desc.h"

#include <cstring>

#include "platform/output.h"
#include "present/render.h"
#include "result/result.h"

namespace vorn::present {

using namespace result;  // the model this layer reads
namespace {

using platform::out_printf;
using platform::out_puts;
using platform::out_write;

constexpr size_t NAME_BUFFER = 256;  // a component may have at most 255 characters

// The usage line differs by the shape that was read when the argument went wrong; the texts are
// the console's own (with and without the blank after "desc", one with "\r\n").
constexpr const char* USAGE_SPACED =
    "\ndesc Command uses the error, the correct usage\xEF\xBC\x9A"
    "desc [schemaname.]tablename[;]\n";
constexpr const char* USAGE_JOINED =
    "\ndescCommand uses the error, the correct usage\xEF\xBC\x9A"
    "desc [schemaname.]tablename[;]\n";
constexpr const char* USAGE_SPACED_CRLF =
    "\ndesc Command uses the error, the correct usage\xEF\xBC\x9A"
    "desc [schemaname.]tablename[;]\r\n";

const char* usage_for(bool first_quoted, int components, bool second_quoted) {
  if (components == 1) return first_quoted ? USAGE_SPACED : USAGE_JOINED;
  if (first_quoted) return second_quoted ? USAGE_JOINED : USAGE_SPACED;
  return second_quoted ? USAGE_SPACED_CRLF : USAGE_SPACED;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

void unexpected_symbol(char c) {
  char one[2] = {c, 0};
  out_printf("Unexpected symbol:%s\r\n", one);
}

// Reads one component at arg[pos...], advancing pos. Returns false after printing its message.
bool read_component(std::string_view arg, size_t& pos, bool& quoted, int& desc_pos) {
  desc_pos = 0;
  auto at = [&](size_t i) { return i < arg.size() ? arg[i] : '\0'; };
  auto store = [&]() {
    if (static_cast<size_t>(desc_pos) + 1 >= NAME_BUFFER) {
      out_puts("Character too many\r\n");
      return false;
    }
    ++desc_pos;
    return true;
  };
  quoted = at(pos) == '"';
  if (quoted) {
    ++pos;
    for (;;) {
      char c = at(pos);
      if (c == '\0' || c == '\t' || c == '\n' || c == '\r') {
        out_puts("Double quotation marks do not match\r\n");
        return false;
      }
      if (c == '"') {
        if (at(pos + 1) != '"') {
          ++pos;
          return true;
        }
        ++pos;  // "" stands for one quote
      }
      if (!store()) return false;
      ++pos;
    }
  }
  if (!is_letter(at(pos))) {
    unexpected_symbol(at(pos));
    return false;
  }
  while (is_name_char(at(pos))) {
    if (!store()) return false;
    ++pos;
  }
  return true;
}

}  // namespace

DescStatus desc_parse(std::string_view after_keyword, DescQuery& query) {
  std::string_view text = after_keyword;
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  // The argument ends at a NUL as well: nothing after one was ever part of the line.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);

  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos == text.size()) return DescStatus::EMPTY;

  bool quoted[2] = {false, false};
  int components = 0;
  for (;;) {
    if (!read_component(text, pos, quoted[components], query.desc_pos)) return DescStatus::REFUSED;
    ++components;
    if (pos == text.size()) break;
    char c = text[pos];
    if (c == '.' && components == 1) {
      ++pos;
      continue;
    }
    if (!quoted[components - 1] && !is_name_char(c) && c != ' ' && c != '\t') {
      unexpected_symbol(c);
      return DescStatus::REFUSED;
    }
    out_puts(usage_for(quoted[0], components, quoted[1]));
    return DescStatus::REFUSED;
  }

  query.sql.assign("select * from ");
  query.sql.append(text);
  query.sql.append(" limit 0");
  query.tracked = components == 2 && quoted[0] && quoted[1];
  return DescStatus::QUERY;
}

void desc_print_layout(ResultSet* result, int desc_pos) {
  out_puts("Column_Name                                       NULL       Data_Type");
  out_puts("\r\n------------------------------------------------------------------------------\r\n");
  size_t skip = desc_pos < 0 ? 1 : static_cast<size_t>(desc_pos) + 1;
  std::string type;
  for (int32_t i = 0; i < result_column_count(result); ++i) {
    const ColumnInfo& col = result_column(result, i);
    const char* name = col.name != nullptr ? col.name : "";
    // A qualified name carries the table name and a dot before the column's own name.
    if (std::strchr(name, '.') != nullptr) name = std::strlen(name) > skip ? name + skip : "";
    // A column name comes from the server: on a terminal its control bytes show escaped.
    out_printf("%-48s | ", platform::server_text(name).c_str());
    out_puts((col.flags & COLUMN_NOT_NULL) != 0 ? "NOT NULL | " : "         | ");
    type.clear();
    append_type_text(type, col.type, col.precision);
    type.append(" \r\n");
    out_write(type.data(), type.size());
  }
}

}  // namespace vorn::present
