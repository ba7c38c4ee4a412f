// Statement suffixes: markers after a statement that bind files to its parameters or send its
// result to a file instead of the screen.
//
//   <% FILE   the whole file as a text parameter (CLOB)     ># FILE   first column, raw bytes
//   <# FILE   the whole file as a binary parameter (BLOB)   >% FILE   first column, "\n" as "\r\n"
//   <$ FILE   the same as "<#"                              >$ FILE   every row, through a cursor
//
// Markers inside single-quoted literals are text, not markers (like '%>%' stays a pattern).
//
// Dispatch, in this order: a parameter list, else ">#", else ">%", else ">$". A lost connection in
// the middle of any of them ends the command: the console reconnects and names the statement,
// which is not run again (its bare text would insert without the parameters or list the dump).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/state.h"

namespace vorn::console {

// What parse_suffixes found. Every view points into the text it was given.
struct Suffixes {
  std::string_view statement;                   // the text before the first marker, without its
                                                // trailing blanks, tabs, line feeds and ";"
  std::optional<std::string_view> param_list;   // from the first "<%", "<#" or "<$" to the next
                                                // output marker or the end
  std::optional<std::string_view> binary_dump;  // the file name after ">#"
  std::optional<std::string_view> text_dump;    // the file name after ">%"
  std::optional<std::string_view> export_file;  // the file name after ">$"

  bool any() const { return param_list || binary_dump || text_dump || export_file; }
};

// Finds the first unquoted occurrence of each marker in `text`. The statement ends at the first
// marker; each file name (leading and trailing blanks and tabs dropped) runs up to the next
// marker or the end. A "<" not followed by "%", "#" or "$" (a < b) is no marker.
Suffixes parse_suffixes(std::string_view text);

// One entry of a parameter list: its two-character marker and its file name.
struct ParamFile {
  std::string_view marker;
  std::string_view name;
};

// Longest parameter file name accepted.
inline constexpr size_t PARAM_FILE_NAME_MAX = 1023;

// Splits a parameter list ("<% a.txt <# b.bin") into its entries, in order. On a malformed list
// (an unknown marker, a marker without a name, a name over PARAM_FILE_NAME_MAX, more than
// client::MAX_PARAMS entries) prints why and returns none: nothing may be sent then.
std::optional<std::vector<ParamFile>> split_param_list(std::string_view list);

// Runs the statement `text` (the statement buffer's text, trailing ";" already cut) when it
// carries suffix markers, and returns true; returns false, doing nothing, when it has none.
bool run_suffixed(ConsoleState& st, const std::string& text);

// Executes the statement buffer: connects first when disconnected, then finish_statement_text;
// a statement with suffix markers goes to run_suffixed, any other gets one ";" and run_statement.
void execute_buffer(ConsoleState& st);

}  // namespace vorn::console
