// Small helpers for the presentation tests: ResultSets built through the result model's filling
// calls (result_new, result_set_columns, row_alloc, result_append_row), value bytes in host order,
// and capture of what the output layer writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/output.h"
#include "result/result.h"

namespace vorn::present::testing {

using namespace result;

// The host-order bytes of a number, as the decoder stores them.
template <typename T>
std::string bytes_of(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

struct ColumnSpec {
  std::string name;
  int32_t type;
  int32_t precision = 0;
  int32_t flags = 0;
};

// std::nullopt is a NULL cell.
using Cell = std::optional<std::string>;

// Owns one ResultSet of kind RESULT_ROWS, complete, with the given columns and rows.
struct Table {
  ResultSet* r;

  explicit Table(const std::vector<ColumnSpec>& cols) : r(result_new()) {
    result_set_kind(r, RESULT_ROWS);
    ColumnInfo* columns = result_set_columns(r, static_cast<int32_t>(cols.size()));
    for (size_t i = 0; i < cols.size(); ++i) {
      columns[i].name = arena_copy_text(r, cols[i].name.data(), cols[i].name.size());
      columns[i].type = cols[i].type;
      columns[i].precision = cols[i].precision;
      columns[i].flags = cols[i].flags;
    }
    result_set_complete(r);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { result_free(r); }

  void row(const std::vector<Cell>& cells) {
    auto* fields = static_cast<FieldValue*>(row_alloc(r, sizeof(FieldValue) * cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) {
      if (!cells[i]) {
        fields[i] = {0, EMPTY_VALUE};
      } else {
        fields[i].length = static_cast<int32_t>(cells[i]->size());
        fields[i].data = row_alloc_bytes(r, cells[i]->size() + 1);
        std::memcpy(fields[i].data, cells[i]->data(), cells[i]->size());
        fields[i].data[cells[i]->size()] = '\0';
      }
    }
    result_append_row(r, fields);
  }
};

// Redirects the output layer into a temporary file for the life of the object.
struct Capture {
  FILE* file;
  int previous;
  Capture() : file(std::tmpfile()), previous(platform::out_set_fd(fileno(file))) {}
  ~Capture() {
    platform::out_flush();
    platform::out_set_fd(previous);
    std::fclose(file);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written since the last take().
  std::string take() {
    platform::out_flush();
    std::string s;
    char buf[65536];
    int fd = fileno(file);
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(taken + s.size()))) > 0)
      s.append(buf, static_cast<size_t>(n));
    taken += s.size();
    return s;
  }
  size_t taken = 0;
};

}  // namespace vorn::present::testing
