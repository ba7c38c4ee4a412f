// Shared inside the loader, grouped by the file that implements them. Not for use outside
// src/loader/.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vorn::client {
struct Connection;
}

namespace vorn::loader {

// What the sending thread and the reply reader share during one stream. The flags and the count
// are written by one thread and read by the other, hence atomic; errlog belongs to the reader
// while it runs.
struct StreamState {
  client::Connection* c = nullptr;
  std::FILE* errlog = nullptr;
  std::atomic<bool> stop{false};          // set by the reader when the server reported an error
  std::atomic<uint32_t> bad_rows{0};      // "W" records received
  std::atomic<bool> stream_error{false};  // at least one "E" record arrived
  std::atomic<bool> ended{false};         // the closing "K" arrived
};

// --- reader.cpp ---

// The reply reader's body: reads the records of the stream ("W", "E", "K", others skipped) until
// "K" or a lost connection, logging "W" and "E" to the error log and printing the errors. The
// sender joins it. Never throws.
void read_replies(StreamState* st);

}  // namespace vorn::loader
