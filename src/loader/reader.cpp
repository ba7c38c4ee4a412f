// The reply reader of a load (internal.h): it runs on its own thread while the console thread
// sends the batches, and only receives. Each "W" is one bad row, logged and counted; an "E"
// means the server stopped storing rows: it is logged and printed, and the sender is told to
// send no further batch. The stream's replies end with "K".
#include <new>
#include <string>

#include "client/wire.h"
#include "loader/internal.h"
#include "loader/messages.h"
#include "platform/output.h"
#include "result/protocol.h"

namespace vorn::loader {
namespace {

// The text of a "W" or "E" record: int32 length (checked by the wire layer), then the bytes.
std::string read_text(client::Connection* c) {
  std::string text(static_cast<size_t>(client::read_length(c)), '\0');
  if (!text.empty()) client::read_exact(c, text.data(), text.size());
  return text;
}

// Error-log entries get no line end of their own: the tag, a tab and the text as sent.
void log_entry(std::FILE* f, char tag, const std::string& text) {
  std::fputc(tag, f);
  std::fputc('\t', f);
  std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

void read_replies(StreamState* st) {
  client::Connection* c = st->c;
  try {
    client::RecoveryPoint rp(c);
    for (;;) {
      const unsigned char tag = client::read_byte(c);
      if (tag == result::TAG_WARNING) {
        log_entry(st->errlog, 'W', read_text(c));
        st->bad_rows.fetch_add(1, std::memory_order_relaxed);
      } else if (tag == result::TAG_ERROR) {
        std::string text = read_text(c);
        log_entry(st->errlog, 'E', text);
        platform::out_printf(msg::STREAM_ERROR, text.c_str());
        st->stream_error.store(true);
        st->stop.store(true);
      } else if (tag == result::TAG_END) {
        st->ended.store(true);
        break;
      }
      // any other byte is skipped
    }
  } catch (const client::TransportFailure&) {
    // The sender sees the socket shut down at its next write; load_table reports the loss.
  } catch (const std::bad_alloc&) {
    // A record text too large to hold: the replies cannot be followed any further, and without
    // their "K" the load reports failure.
  }
}

}  // namespace vorn::loader
