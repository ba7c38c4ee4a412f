// Handshake message bodies, parsed and built. Every parser works on a bounded view through Reader,
// whose gets fail instead of reading past the end, and rejects trailing bytes; the fuzz target
// drives these functions and the handshake assembler directly.
#include "tlcp/tlcp_int.h"

#include <cstring>

namespace vorn::tlcp {

// Translates handshake bodies between wire bytes and structs, and cuts the incoming record stream
// into messages. The parsers move a Reader's cursor over a view and may leave their outputs partly
// filled when they return false, so use those only after true. The builders append big-endian
// fields with the put_ helpers. Bodies exclude the 4-byte header, which put_handshake adds and
// callers strip. HandshakeAssembler works on whole messages instead: add() appends a payload and
// next() takes complete messages out.
bool Reader::u8(uint8_t& v) {
  if (left() < 1) return false;
  v = data[pos++];
  return true;
}
bool Reader::u16(uint16_t& v) {
  if (left() < 2) return false;
  // Big-endian: the bytes 01 2C give 1 * 256 + 44 = 300.
  v = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
  pos += 2;
  return true;
}
bool Reader::u24(uint32_t& v) {
  if (left() < 3) return false;
  v = static_cast<uint32_t>(data[pos]) << 16 | static_cast<uint32_t>(data[pos + 1]) << 8 | data[pos + 2];
  pos += 3;
  return true;
}
// Hands out a view, not a copy, so v is valid only as long as the underlying data. On failure the
// cursor stays where it was.
bool Reader::bytes(size_t n, ByteView& v) {
  if (left() < n) return false;
  v = data.subspan(pos, n);
  pos += n;
  return true;
}
// Length zero succeeds with an empty view, so callers that need content test for it. If the data
// is short, the length byte is already consumed.
bool Reader::vec8(ByteView& v) {
  uint8_t n;
  return u8(n) && bytes(n, v);
}
bool Reader::vec16(ByteView& v) {
  uint16_t n;
  return u16(n) && bytes(n, v);
}
bool Reader::vec24(ByteView& v) {
  uint32_t n;
  return u24(n) && bytes(n, v);
}

void put_u8(Bytes& b, uint8_t v) { b.push_back(v); }
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Writes the low 24 bits only, so the value must stay below 2^24.
void put_u24(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put_bytes(Bytes& b, ByteView v) {
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (v.empty()) return;
  const size_t at = b.size();
  // The resize may move b's storage, so v must not point into b itself.
  b.resize(at + v.size());
  memcpy(b.data() + at, v.data(), v.size());
}
// A 12-byte Finished body becomes the type, 00 00 0C and the body, 16 bytes in all.
void put_handshake(Bytes& b, uint8_t type, ByteView body) {
  put_u8(b, type);
  put_u24(b, static_cast<uint32_t>(body.size()));
  put_bytes(b, body);
}

namespace {

// Extensions block: u16 total, then (u16 type, vec16 data)*; the types are collected.
bool parse_extensions(Reader& r, std::vector<uint16_t>* types) {
  ByteView all;
  if (!r.vec16(all)) return false;
  Reader e{all};
  while (!e.done()) {
    uint16_t type;
    ByteView data;
    if (!e.u16(type) || !e.vec16(data)) return false;
    if (types) types->push_back(type);
  }
  return true;
}

}  // namespace

bool parse_client_hello(ByteView body, ClientHello& m) {
  Reader r{body};
  ByteView random, sid, suites, comp;
  // The suite list must be non-empty and of even length, since the loop below reads it in pairs.
  if (!r.u16(m.version) || !r.bytes(32, random) || !r.vec8(sid) || sid.size() > 32 || !r.vec16(suites) ||
      suites.empty() || suites.size() % 2 != 0 || !r.vec8(comp) || comp.empty())
    return false;
  memcpy(m.random.data(), random.data(), 32);
  m.session_id.assign(sid.begin(), sid.end());
  m.suites.clear();
  for (size_t i = 0; i < suites.size(); i += 2)
    m.suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  m.null_compression = memchr(comp.data(), 0, comp.size()) != nullptr;
  // The extension block is optional, so whatever follows the compression list must be exactly one
  // such block.
  m.has_extensions = !r.done();
  if (m.has_extensions && !parse_extensions(r, nullptr)) return false;
  return r.done();
}

bool parse_server_hello(ByteView body, ServerHello& m) {
  Reader r{body};
  ByteView random, sid;
  if (!r.u16(m.version) || !r.bytes(32, random) || !r.vec8(sid) || sid.size() > 32 || !r.u16(m.suite) ||
      !r.u8(m.compression))
    return false;
  memcpy(m.random.data(), random.data(), 32);
  m.session_id.assign(sid.begin(), sid.end());
  m.extensions.clear();
  if (!r.done() && !parse_extensions(r, &m.extensions)) return false;
  return r.done();
}

bool parse_certificate_list(ByteView body, std::vector<Bytes>& certs) {
  Reader r{body};
  ByteView all;
  certs.clear();
  if (!r.vec24(all) || !r.done()) return false;
  Reader c{all};
  while (!c.done()) {
    ByteView one;
    // An empty entry is refused, but an empty list (total 00 00 00) succeeds with no certificates,
    // which is how a client declines.
    if (!c.vec24(one) || one.empty()) return false;
    certs.emplace_back(one.begin(), one.end());
  }
  return true;
}

bool parse_certificate_request(ByteView body, CertificateRequest& m) {
  Reader r{body};
  ByteView types, cas;
  if (!r.vec8(types) || types.empty() || !r.vec16(cas) || !r.done()) return false;
  m.types.assign(types.begin(), types.end());
  m.authorities.clear();
  Reader c{cas};
  while (!c.done()) {
    ByteView name;
    if (!c.vec16(name) || name.empty()) return false;
    m.authorities.emplace_back(name.begin(), name.end());
  }
  return true;
}

// Serves signatures and the encrypted pre-master alike. The value is copied, so it outlives the
// message.
bool parse_vec16_body(ByteView body, Bytes& value) {
  Reader r{body};
  ByteView v;
  if (!r.vec16(v) || v.empty() || !r.done()) return false;
  value.assign(v.begin(), v.end());
  return true;
}

bool parse_new_session_ticket(ByteView body) {
  Reader r{body};
  // The 4-byte lifetime hint is read as 3 + 1 bytes. The values are dropped; only the layout is
  // checked.
  uint32_t hint_hi;
  uint8_t hint_lo;
  ByteView ticket;
  return r.u24(hint_hi) && r.u8(hint_lo) && r.vec16(ticket) && r.done();
}

Bytes build_client_hello(const ClientHello& m) {
  Bytes b;
  put_u16(b, m.version);
  put_bytes(b, m.random);
  put_u8(b, static_cast<uint8_t>(m.session_id.size()));
  put_bytes(b, m.session_id);
  put_u16(b, static_cast<uint16_t>(m.suites.size() * 2));
  for (uint16_t s : m.suites) put_u16(b, s);
  // A list of length 1 followed by its single entry, method 0.
  put_u8(b, 1);
  put_u8(b, 0);  // null compression only; no extensions
  return b;
}

Bytes build_server_hello(const ServerHello& m) {
  Bytes b;
  put_u16(b, m.version);
  put_bytes(b, m.random);
  put_u8(b, static_cast<uint8_t>(m.session_id.size()));
  put_bytes(b, m.session_id);
  put_u16(b, m.suite);
  // This byte is the compression method, and the body ends with it.
  put_u8(b, 0);  // no extension block: we answer none of the client's
  return b;
}

Bytes build_certificate_list(const std::vector<ByteView>& certs) {
  Bytes b;
  size_t total = 0;
  // Each entry costs 3 length bytes more than its data: certificates of 500 and 600 bytes give a
  // total of 1106.
  for (ByteView c : certs) total += 3 + c.size();
  put_u24(b, static_cast<uint32_t>(total));
  for (ByteView c : certs) {
    put_u24(b, static_cast<uint32_t>(c.size()));
    put_bytes(b, c);
  }
  return b;
}

Bytes build_certificate_request(const CertificateRequest& m) {
  Bytes b;
  put_u8(b, static_cast<uint8_t>(m.types.size()));
  put_bytes(b, m.types);
  size_t total = 0;
  // Names have 2-byte lengths, so one name of 100 bytes gives a total of 102.
  for (const Bytes& n : m.authorities) total += 2 + n.size();
  put_u16(b, static_cast<uint16_t>(total));
  for (const Bytes& n : m.authorities) {
    put_u16(b, static_cast<uint16_t>(n.size()));
    put_bytes(b, n);
  }
  return b;
}

Bytes build_vec16_body(ByteView value) {
  Bytes b;
  put_u16(b, static_cast<uint16_t>(value.size()));
  put_bytes(b, value);
  return b;
}

Bytes ecdhe_params(ByteView point65) {
  // Type 3, curve 41 as two bytes, and the point length 65: the format byte 4 and two 32-byte
  // coordinates.
  Bytes b = {3, 0, 41, 65};
  put_bytes(b, point65);
  return b;
}

bool parse_ecdhe_server_key_exchange(ByteView body, ByteView& params, Bytes& point, Bytes& signature) {
  Reader r{body};
  uint8_t type, len;
  uint16_t curve;
  ByteView p, sig;
  if (!r.u8(type) || type != 3 || !r.u16(curve) || curve != 41 || !r.u8(len) || len != 65 ||
      !r.bytes(65, p) || p[0] != 4)
    return false;
  // The 69 bytes the server signed, as a view into body, while point and signature are copies.
  params = body.first(4 + 65);
  if (!r.vec16(sig) || sig.empty() || !r.done()) return false;
  point.assign(p.begin(), p.end());
  signature.assign(sig.begin(), sig.end());
  return true;
}

bool parse_ecdhe_client_key_exchange(ByteView body, Bytes& point) {
  Reader r{body};
  ByteView curve, p;
  uint8_t len;
  if (!r.bytes(3, curve) || !r.u8(len) || len != 65 || !r.bytes(65, p) || p[0] != 4 || !r.done())
    return false;
  point.assign(p.begin(), p.end());
  return true;
}

// Both sides call this, the server to sign and the client to verify, so a change here must suit
// both. The result is 32 + 32 + 3 bytes plus the certificate.
Bytes ecc_ske_signed_message(ByteView client_random, ByteView server_random, ByteView enc_cert_der) {
  Bytes m;
  put_bytes(m, client_random);
  put_bytes(m, server_random);
  put_u24(m, static_cast<uint32_t>(enc_cert_der.size()));
  put_bytes(m, enc_cert_der);
  return m;
}

bool HandshakeAssembler::add(ByteView payload) {
  // Drop what was consumed before appending, so the buffer holds at most one message and a bit.
  if (start > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    start = 0;
  }
  buffer.insert(buffer.end(), payload.begin(), payload.end());
  // start is 0 here, so the buffer begins at a message header. A length over the limit is caught
  // as soon as 4 bytes are in, before the body is collected.
  if (buffer.size() >= 4) {
    const size_t len = size_t{buffer[1]} << 16 | size_t{buffer[2]} << 8 | buffer[3];
    if (len > MAX_HANDSHAKE_MESSAGE) oversized = true;
  }
  return !oversized;
}

std::optional<Bytes> HandshakeAssembler::next() {
  const size_t avail = buffer.size() - start;
  if (avail < 4) return std::nullopt;
  const uint8_t* p = buffer.data() + start;
  const size_t len = size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
  if (len > MAX_HANDSHAKE_MESSAGE) oversized = true;
  // An incomplete message stays buffered: with the header announcing 10 bytes, nothing is returned
  // until 14 are available.
  if (oversized || avail < 4 + len) return std::nullopt;
  Bytes msg(p, p + 4 + len);
  // Moves the offset without erasing, so several messages can be taken in a row. The next add()
  // drops the consumed part.
  start += 4 + len;
  return msg;
}

}  // namespace vorn::tlcp
