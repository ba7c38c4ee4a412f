// Fixed-length unsigned multi-precision arithmetic: just what one RSA public-key operation on
// 256-bit blocks needs, not a general big-number library.
//
// A number is an array of 32-bit digits, least significant first; every operation takes its
// digit counts explicitly and writes results of a fixed length. Storage belongs to the caller:
// nothing here allocates. Temporaries live on the stack, are sized for operands of up to
// BIG_MAX_DIGITS digits (products of up to BIG_MAX_PRODUCT), and every temporary that held a
// product, quotient or remainder is wiped before the operation returns. A digit count outside
// those limits makes an operation return -1 without touching its outputs, so a caller's mistake
// cannot run off the end of a stack buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::crypto {

using Digit = uint32_t;

inline constexpr int BIG_MAX_DIGITS = 51;
inline constexpr int BIG_MAX_PRODUCT = 2 * BIG_MAX_DIGITS;

// ---- The operations the channel uses ----

// w (2n digits) = u * v (n digits each), schoolbook. w must not overlap u or v.
// Returns 0, or -1 when n is outside 0..BIG_MAX_DIGITS.
int big_multiply(Digit* w, const Digit* u, const Digit* v, int n);

// Knuth's Algorithm D. q (udigits) = floor(u / v); r (udigits) = u mod v, zeros above the
// remainder. u has udigits digits (up to BIG_MAX_PRODUCT), v has vdigits (up to BIG_MAX_DIGITS);
// u and v are left unchanged and may be shorter or longer than each other.
// Returns 0, or -1 when v is zero (q and r are then all zero) or a count is out of range.
// q and r must not overlap each other, u or v.
int big_divide(Digit* q, Digit* r, const Digit* u, int udigits, const Digit* v, int vdigits);

// r (vdigits) = u (udigits) mod v (vdigits). Returns 0; -1 when v is zero (r is then zero) or a
// count is out of range (r is then untouched). r may be the same array as u (the remainder is
// formed in a temporary first).
int big_modulo(Digit* r, const Digit* u, int udigits, const Digit* v, int vdigits);

// a = x * y mod m, all n digits. a may be the same array as x or y (not m).
// A zero m yields a = 0 and returns -1.
int big_mod_mult(Digit* a, const Digit* x, const Digit* y, const Digit* m, int n);

// y = x^e mod m, all n digits, left-to-right binary method. x is not reduced first, so an
// exponent of 1 gives y = x even when x >= m. y must not be the same array as x.
// Returns 0; -1 when n is 0 or out of range, or when e is zero (y is then all zero: a zero
// exponent is no key, and the method needs a set bit to start from).
int big_mod_exp(Digit* y, const Digit* x, const Digit* e, const Digit* m, int n);

// ---- The helpers they rest on (exposed for the tests and for the handshake) ----

void big_zero(Digit* a, int n);
// a = the single digit d, zeros above.
void big_set_digit(Digit* a, Digit d, int n);
void big_copy(Digit* a, const Digit* b, int n);
bool big_is_zero(const Digit* a, int n);
// 1 when a > b, 0 when equal, -1 when a < b (scanning from the most significant digit).
int big_compare(const Digit* a, const Digit* b, int n);
// Index of the highest non-zero digit plus one; 0 for zero.
int big_digits(const Digit* a, int n);
// a = b + c; returns the carry out (0 or 1). a may alias b or c.
Digit big_add(Digit* a, const Digit* b, const Digit* c, int n);
// a = b - c; returns the borrow out (0 or 1). a may alias b or c.
Digit big_sub(Digit* a, const Digit* b, const Digit* c, int n);
// a = b << bits (0 <= bits < 32); returns the bits shifted out at the top. a may alias b.
Digit big_shift_left(Digit* a, const Digit* b, unsigned bits, int n);
// a = b >> bits (0 <= bits < 32); returns the bits shifted out at the bottom, in the top of the
// returned digit. a may alias b.
Digit big_shift_right(Digit* a, const Digit* b, unsigned bits, int n);
// The 64-bit product of two digits as two digits: p[0] low, p[1] high.
void digit_mult(Digit p[2], Digit a, Digit b);
// Divides the two-digit value t (t[0] low, t[1] high) by the normalised digit c (top bit set),
// requiring t[1] < c so that the quotient fits one digit. Sets *q and *r.
void digit_div(Digit* q, Digit* r, const Digit t[2], Digit c);
// a = b / d (n digits), returns the remainder. d must not be zero. a may alias b.
Digit big_short_div(Digit* a, const Digit* b, Digit d, int n);

// Overwrites n bytes with zeros in a way the optimiser may not drop.
void secure_wipe(void* p, size_t n);

}  // namespace vorn::crypto
