// Line and word input from standard input. Everything reads through the C library's `stdin`
// stream, which the key reads of platform/terminal.h share when there is no terminal, so that a
// piped session's lines, password and page-pause bytes are taken in input order. Output is
// flushed before every read.
#pragma once

#include <string>

namespace vorn::console {

enum class ReadStatus {
  LINE,         // `line` holds one line without its line feed
  TOO_LONG,     // the line had LINE_BUFFER_SIZE or more characters; the rest of it was discarded
  END,          // end of standard input (or a read error) before any character
  INTERRUPTED,  // Ctrl+C (caught, platform/terminal.h) ended the read: what was typed is dropped
};

// Reads characters up to the line feed (a NUL also ends the line; a carriage return right before
// the line feed is dropped, as a text-mode read would). A last line without a line feed counts.
ReadStatus read_line(std::string& line);

// The input loop's read: shows `prompt` and reads one line. At a terminal with line editing
// (platform/line_edit.h) the part of the prompt after its last line end is the editor's prompt,
// and the line joins the history; otherwise the prompt is printed and read_line reads, byte for
// byte as ever.
ReadStatus read_prompted_line(const std::string& prompt, std::string& line);

// Reads one word delimited by white space, as a "%s" scan does: leading white space (line
// feeds included) is skipped and the delimiter after the word stays unread. False at end of
// input before any character of a word.
bool read_word(std::string& word);

// Drops everything up to and including the next line feed. False when input ended first.
bool discard_line();

}  // namespace vorn::console
