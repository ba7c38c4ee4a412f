// The batches of a load, made ahead of the sending: a framing thread reads the data file 8 MiB at
// a time into the 16 MiB read buffer (behind the unfinished row the previous read left) and frames
// its rows into one of two batch buffers, while the console thread sends the other. Reading and
// framing a window costs about as much as sending it, so doing both on one thread would hold the
// stream to half its speed. The framing thread never touches the connection.
//
// Hand-over, per batch slot (two slots, used in turn by both sides):
//
//   EMPTY --framer fills it--> FULL --sender sends it (or drops it after a stop)--> EMPTY
//   EMPTY --framer has no more batches--> END (with the framer's outcome)
//
// Waits are on the slot's state (std::atomic wait/notify); nothing is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "loader/frame.h"

namespace vorn::loader {

// How the framing ended.
enum class FramerEnd {
  ALL,           // the whole file was framed
  ROW_TOO_LONG,  // a row over MAX_ROW: nothing from it on was framed
  READ_FAILED,   // reading the data file failed
  QUIT,          // the sender asked it to stop
};

struct BatchSlot {
  enum State : int { EMPTY, FULL, END };
  std::unique_ptr<unsigned char[]> bytes;
  Framed framed;  // rows and bytes of the batch (FULL)
  std::atomic<int> state{EMPTY};
};

// One framing thread and its two slots. Construct, start, then take batches with next/release
// until next returns null (the thread has then ended), or stop early with stop.
class BatchMaker {
 public:
  // fd: the data file (stays the caller's); t: the terminators (row bytes copied).
  BatchMaker(int fd, const Terminators& t);
  ~BatchMaker();
  BatchMaker(const BatchMaker&) = delete;
  BatchMaker& operator=(const BatchMaker&) = delete;

  // Starts the framing thread. Throws std::system_error when it cannot start.
  void start();

  // The next batch in file order, waiting for it; null once the framer has ended (see end()).
  BatchSlot* next();
  // Gives the slot of the last next() back for framing.
  void release(BatchSlot* slot);

  // Ends the framing early (the server stopped the load, or the connection is lost): no further
  // batch is made, those not yet taken are dropped, and the thread is joined. next() must not be
  // called afterwards. The destructor does the same.
  void stop();

  // Valid once next() returned null: how the framing ended, and the rows framed before it.
  FramerEnd end() const { return end_; }
  uint64_t rows_framed() const { return rows_; }

 private:
  void run();                    // the framing thread's body
  BatchSlot* wait_empty_slot();  // the framer's next slot, null after quit()
  bool frame_window(size_t have, bool at_end, size_t* taken);

  int fd_;
  std::string row_;
  Terminators t_;
  std::unique_ptr<unsigned char[]> read_;
  BatchSlot slots_[2];
  unsigned fill_ = 0;  // framer: the slot it fills next
  unsigned take_ = 0;  // sender: the slot it takes next
  std::atomic<bool> quit_{false};
  FramerEnd end_ = FramerEnd::ALL;  // written by the framer before its END, read after it
  uint64_t rows_ = 0;
  std::thread thread_;
};

}  // namespace vorn::loader
