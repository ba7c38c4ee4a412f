// The framing thread and its hand-over slots (batches.h).
#include "loader/batches.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "loader/load.h"

namespace vorn::loader {
namespace {

// Reads up to n bytes, looping over short reads: a pipe or a terminal gives less than asked
// without being at its end. The count (less than n only at the end of the file), or -1.
long read_full(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

}  // namespace

BatchMaker::BatchMaker(int fd, const Terminators& t)
    : fd_(fd), row_(t.row), t_{row_, t.field}, read_(new unsigned char[READ_BUFFER_SIZE]) {
  for (BatchSlot& s : slots_) s.bytes.reset(new unsigned char[BATCH_BUFFER_SIZE]);
}

BatchMaker::~BatchMaker() { stop(); }

void BatchMaker::start() { thread_ = std::thread(&BatchMaker::run, this); }

BatchSlot* BatchMaker::next() {
  BatchSlot& s = slots_[take_];
  s.state.wait(BatchSlot::EMPTY, std::memory_order_acquire);
  if (s.state.load(std::memory_order_acquire) == BatchSlot::END) {
    if (thread_.joinable()) thread_.join();
    return nullptr;
  }
  take_ ^= 1;
  return &s;
}

void BatchMaker::release(BatchSlot* slot) {
  slot->state.store(BatchSlot::EMPTY, std::memory_order_release);
  slot->state.notify_one();
}

void BatchMaker::stop() {
  if (!thread_.joinable()) return;
  quit_.store(true);
  // A framer waiting for a slot must get one, find quit_ set, and end.
  for (BatchSlot& s : slots_) {
    int full = BatchSlot::FULL;
    if (s.state.compare_exchange_strong(full, BatchSlot::EMPTY)) s.state.notify_one();
  }
  thread_.join();
}

BatchSlot* BatchMaker::wait_empty_slot() {
  BatchSlot& s = slots_[fill_];
  s.state.wait(BatchSlot::FULL, std::memory_order_acquire);
  if (quit_.load()) return nullptr;
  return &s;
}

// Frames read_[0 .. have) into as many batches as it takes, publishing each. *taken: the bytes
// consumed. False when the framer must end (end_ set).
bool BatchMaker::frame_window(size_t have, bool at_end, size_t* taken) {
  size_t pos = 0;
  for (;;) {
    BatchSlot* s = wait_empty_slot();
    if (!s) {
      end_ = FramerEnd::QUIT;
      return false;
    }
    Framed f =
        frame_rows(read_.get() + pos, have - pos, at_end, t_, s->bytes.get(), BATCH_BUFFER_SIZE, MAX_ROW);
    pos += f.consumed;
    if (f.rows > 0) {
      // A batch without rows is never published: a row count of 0 is the end marker.
      rows_ += f.rows;
      s->framed = f;
      fill_ ^= 1;
      s->state.store(BatchSlot::FULL, std::memory_order_release);
      s->state.notify_one();
    }
    if (f.too_long) {
      end_ = FramerEnd::ROW_TOO_LONG;
      return false;
    }
    if (!f.full) break;
  }
  *taken = pos;
  return true;
}

void BatchMaker::run() {
  size_t have = 0;
  for (;;) {
    const size_t want = std::min(READ_CHUNK, READ_BUFFER_SIZE - have);
    const long got = read_full(fd_, read_.get() + have, want);
    if (got < 0) {
      end_ = FramerEnd::READ_FAILED;
      break;
    }
    const bool at_end = static_cast<size_t>(got) < want;
    have += static_cast<size_t>(got);
    size_t taken = 0;
    if (!frame_window(have, at_end, &taken)) break;
    if (at_end) {
      end_ = FramerEnd::ALL;
      break;
    }
    // The unfinished row moves to the front; the next read goes behind it.
    std::memmove(read_.get(), read_.get() + taken, have - taken);
    have -= taken;
  }
  // After stop() nobody takes batches any more; otherwise END goes into the slot the sender takes
  // next, once the batches before it are taken.
  if (quit_.load()) return;
  BatchSlot& s = slots_[fill_];
  s.state.wait(BatchSlot::FULL, std::memory_order_acquire);
  s.state.store(BatchSlot::END, std::memory_order_release);
  s.state.notify_one();
}

}  // namespace vorn::loader
