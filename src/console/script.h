// Script files: EXECFILE runs the sections of a script (each text between EXECBEGIN and EXECEND
// is one statement text), EXECFILE2 sends a whole file of statements ending in ";" as one text.
// Both take a file or a folder, whose files run in name order, subfolders walked where they
// come (folders reached through a symbolic link are not followed). Files of 2 MiB or more are
// sent in pieces of at most 2 MiB, each cut right after a ";" outside quotes, so that no
// statement is ever split between two pieces. Results are not shown: the commands report
// progress, marker problems and the time each file took.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "console/state.h"

namespace vorn::console {

inline constexpr size_t SCRIPT_BLOCK = 4096;     // a small script is read in blocks of this size
inline constexpr size_t SCRIPT_PIECE = 2097152;  // 2 MiB: the largest text sent in one request
inline constexpr size_t FILE_PATH_MAX = 1023;    // the path argument

enum class ScriptKind {
  SECTIONS,  // EXECFILE: the EXECBEGIN ... EXECEND sections
  BATCH,     // EXECFILE2: the whole file, up to its last ";"
};

// Position of the first `marker` at or after `from` that lies outside single-quoted literals
// (each single quote from `from` on switches between inside and outside), or npos.
size_t find_unquoted(std::string_view text, std::string_view marker, size_t from = 0);

// Position just past the last ";" at or after `from` that lies outside single-quoted literals
// (counted from `from`), or npos when there is none.
size_t end_of_last_statement(std::string_view text, size_t from = 0);

// Appends to `files` every regular file below folder `dir`, as "dir/name": the entries of each
// folder in name order, a subfolder walked at its place, symbolic links to folders, devices and
// pipes left out. Returns -1 after "Failed to find first file!\n" when `dir` cannot be listed
// (a subfolder that cannot be listed is reported the same way and skipped), else 0.
int collect_files(const std::string& dir, std::vector<std::string>& files);

// The path of EXECFILE and EXECFILE2 from the text after the command word: leading blanks, tabs
// and quotes skipped, trailing blanks, tabs, quotes and ";" removed. False after
// "the file_path is too long! \r\n" when 1024 characters or more remain after the leading skip.
bool script_path_argument(std::string_view after_keyword, std::string& path);

// Runs EXECFILE (SECTIONS) or EXECFILE2 (BATCH) on the path in `after_keyword`, file by file. A
// file that cannot be opened is reported and skipped. Ctrl+C ends the command after the statement
// text that was running, with a line naming it. When a connection is lost under a
// statement text, the console logs in again, names the text (file and section or piece), sends
// nothing again and ends the command.
void run_script_command(ConsoleState& st, ScriptKind kind, std::string_view after_keyword);

}  // namespace vorn::console
