// Fixed-length digit arithmetic for the channel's RSA block encryption: schoolbook product,
// Knuth's Algorithm D for division, and the modular product and power built on them.
//
// Sections: helpers; product; division; modular product and power.
// Digit products and two-digit quotients use native 64-bit arithmetic, which gives the same
// results as building them from 16-bit halves.
#include "crypto/bignum.h"

#include <bit>
#include <cstring>

namespace vorn::crypto {

namespace {

constexpr uint64_t BASE = uint64_t{1} << 32;

bool count_ok(int n, int limit) { return n >= 0 && n <= limit; }

// Wipes a stack temporary when the enclosing operation returns, on every path.
template <size_t N>
struct Wiped {
  Digit d[N];
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe(d, sizeof d); }
};

}  // namespace

// ---- Helpers ----

void secure_wipe(void* p, size_t n) {
  std::memset(p, 0, n);
  // The barrier tells the compiler the zeros are read, so the store cannot be dropped as dead.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void big_zero(Digit* a, int n) {
  for (int i = 0; i < n; ++i) a[i] = 0;
}

void big_set_digit(Digit* a, Digit d, int n) {
  if (n <= 0) return;
  big_zero(a, n);
  a[0] = d;
}

void big_copy(Digit* a, const Digit* b, int n) {
  if (n > 0 && a != b) std::memmove(a, b, sizeof(Digit) * static_cast<size_t>(n));
}

bool big_is_zero(const Digit* a, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != 0) return false;
  return true;
}

int big_compare(const Digit* a, const Digit* b, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

int big_digits(const Digit* a, int n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n > 0 ? n : 0;
}

Digit big_add(Digit* a, const Digit* b, const Digit* c, int n) {
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t t = uint64_t{b[i]} + c[i] + carry;
    a[i] = static_cast<Digit>(t);
    carry = t >> 32;
  }
  return static_cast<Digit>(carry);
}

Digit big_sub(Digit* a, const Digit* b, const Digit* c, int n) {
  Digit borrow = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t t = uint64_t{b[i]} - c[i] - borrow;
    a[i] = static_cast<Digit>(t);
    borrow = static_cast<Digit>((t >> 32) & 1);
  }
  return borrow;
}

Digit big_shift_left(Digit* a, const Digit* b, unsigned bits, int n) {
  if (bits == 0 || bits >= 32) {
    big_copy(a, b, n);
    return 0;
  }
  Digit out = 0;
  for (int i = 0; i < n; ++i) {
    Digit d = b[i];
    a[i] = (d << bits) | out;
    out = d >> (32 - bits);
  }
  return out;
}

Digit big_shift_right(Digit* a, const Digit* b, unsigned bits, int n) {
  if (bits == 0 || bits >= 32) {
    big_copy(a, b, n);
    return 0;
  }
  Digit out = 0;
  for (int i = n - 1; i >= 0; --i) {
    Digit d = b[i];
    a[i] = (d >> bits) | out;
    out = d << (32 - bits);
  }
  return out;
}

void digit_mult(Digit p[2], Digit a, Digit b) {
  uint64_t t = uint64_t{a} * b;
  p[0] = static_cast<Digit>(t);
  p[1] = static_cast<Digit>(t >> 32);
}

void digit_div(Digit* q, Digit* r, const Digit t[2], Digit c) {
  uint64_t num = (uint64_t{t[1]} << 32) | t[0];
  *q = static_cast<Digit>(num / c);
  *r = static_cast<Digit>(num % c);
}

Digit big_short_div(Digit* a, const Digit* b, Digit d, int n) {
  uint64_t rem = 0;
  for (int i = n - 1; i >= 0; --i) {
    uint64_t num = (rem << 32) | b[i];
    a[i] = static_cast<Digit>(num / d);
    rem = num % d;
  }
  return static_cast<Digit>(rem);
}

// ---- Product ----

int big_multiply(Digit* w, const Digit* u, const Digit* v, int n) {
  if (!count_ok(n, BIG_MAX_DIGITS)) return -1;
  big_zero(w, 2 * n);
  for (int j = 0; j < n; ++j) {
    if (v[j] == 0) {
      w[j + n] = 0;
      continue;
    }
    uint64_t k = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t t = uint64_t{u[i]} * v[j] + k + w[i + j];
      w[i + j] = static_cast<Digit>(t);
      k = t >> 32;
    }
    w[j + n] = static_cast<Digit>(k);
  }
  return 0;
}

// ---- Division ----

namespace {

// One quotient digit of Algorithm D: divides the window un[j .. j+nv] by the normalised vn
// (nv >= 2 digits), leaves the remainder in the window and returns the digit.
Digit divide_step(Digit* un, const Digit* vn, int nv, int j) {
  const uint64_t vtop = vn[nv - 1];
  const uint64_t vnext = vn[nv - 2];
  const uint64_t num = (uint64_t{un[j + nv]} << 32) | un[j + nv - 1];
  uint64_t qhat, rhat;
  if (un[j + nv] >= vtop) {  // the estimate would not fit one digit
    qhat = BASE - 1;
    rhat = num - qhat * vtop;
  } else {
    qhat = num / vtop;
    rhat = num % vtop;
  }
  // Knuth's test: at most two corrections bring qhat to the true digit or one above it.
  while (rhat < BASE && qhat * vnext > ((rhat << 32) | un[j + nv - 2])) {
    --qhat;
    rhat += vtop;
  }
  // Multiply and subtract qhat * vn from the window.
  uint64_t carry = 0;
  Digit borrow = 0;
  for (int i = 0; i < nv; ++i) {
    uint64_t p = qhat * vn[i] + carry;
    carry = p >> 32;
    uint64_t t = uint64_t{un[i + j]} - static_cast<Digit>(p) - borrow;
    un[i + j] = static_cast<Digit>(t);
    borrow = static_cast<Digit>((t >> 32) & 1);
  }
  uint64_t t = uint64_t{un[j + nv]} - carry - borrow;
  un[j + nv] = static_cast<Digit>(t);
  if (t >> 63) {  // qhat was one too large: add the divisor back once
    --qhat;
    uint64_t c = 0;
    for (int i = 0; i < nv; ++i) {
      uint64_t s = uint64_t{un[i + j]} + vn[i] + c;
      un[i + j] = static_cast<Digit>(s);
      c = s >> 32;
    }
    un[j + nv] = static_cast<Digit>(un[j + nv] + c);
  }
  return static_cast<Digit>(qhat);
}

}  // namespace

int big_divide(Digit* q, Digit* r, const Digit* u, int udigits, const Digit* v, int vdigits) {
  if (!count_ok(udigits, BIG_MAX_PRODUCT) || !count_ok(vdigits, BIG_MAX_DIGITS)) return -1;
  big_zero(q, udigits);
  big_zero(r, udigits);
  const int nv = big_digits(v, vdigits);
  const int nu = big_digits(u, udigits);
  if (nv == 0) return -1;
  if (nu == 0) return 0;
  if (nv == 1) {
    r[0] = big_short_div(q, u, v[0], nu);
    return 0;
  }
  if (nu < nv) {
    big_copy(r, u, nu);
    return 0;
  }
  if (nu == nv) {
    int c = big_compare(u, v, nu);
    if (c < 0) {
      big_copy(r, u, nu);
      return 0;
    }
    if (c == 0) {
      q[0] = 1;
      return 0;
    }
  }
  Wiped<BIG_MAX_PRODUCT + 1> un;
  Wiped<BIG_MAX_DIGITS> vn;
  const unsigned s = static_cast<unsigned>(std::countl_zero(v[nv - 1]));
  big_shift_left(vn.d, v, s, nv);
  un.d[nu] = big_shift_left(un.d, u, s, nu);
  for (int j = nu - nv; j >= 0; --j) q[j] = divide_step(un.d, vn.d, nv, j);
  big_shift_right(r, un.d, s, nv);
  return 0;
}

// ---- Modular product and power ----

int big_modulo(Digit* r, const Digit* u, int udigits, const Digit* v, int vdigits) {
  if (!count_ok(udigits, BIG_MAX_PRODUCT) || !count_ok(vdigits, BIG_MAX_DIGITS)) return -1;
  Wiped<BIG_MAX_PRODUCT> q, rem;
  int rc = big_divide(q.d, rem.d, u, udigits, v, vdigits);
  big_zero(r, vdigits);
  big_copy(r, rem.d, udigits < vdigits ? udigits : vdigits);
  return rc;
}

int big_mod_mult(Digit* a, const Digit* x, const Digit* y, const Digit* m, int n) {
  if (!count_ok(n, BIG_MAX_DIGITS)) return -1;
  Wiped<BIG_MAX_PRODUCT> t;
  big_multiply(t.d, x, y, n);
  return big_modulo(a, t.d, 2 * n, m, n);
}

int big_mod_exp(Digit* y, const Digit* x, const Digit* e, const Digit* m, int n) {
  if (n <= 0 || n > BIG_MAX_DIGITS) return -1;
  const int k = big_digits(e, n);
  if (k == 0) {
    big_zero(y, n);
    return -1;
  }
  const int top = 31 - std::countl_zero(e[k - 1]);
  big_copy(y, x, n);
  for (int i = k - 1; i >= 0; --i) {
    for (int b = (i == k - 1 ? top - 1 : 31); b >= 0; --b) {
      big_mod_mult(y, y, y, m, n);
      if ((e[i] >> b) & 1) big_mod_mult(y, y, x, m, n);
    }
  }
  return 0;
}

}  // namespace vorn::crypto
