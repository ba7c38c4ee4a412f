// The digit arithmetic against OpenSSL's BIGNUM on random operands of every size the
// operations accept, on operands built to reach Algorithm D's rare corrections, and on the
// helpers' edges.
#include "crypto/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vorn::crypto {
namespace {

using Num = std::vector<Digit>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct Ctx {
  BN_CTX* c = BN_CTX_new();
  ~Ctx() { BN_CTX_free(c); }
};

Bn to_bn(const Num& a) {
  std::vector<unsigned char> le(a.size() * 4);
  for (size_t i = 0; i < a.size(); ++i)
    for (int b = 0; b < 4; ++b) le[4 * i + b] = static_cast<unsigned char>(a[i] >> (8 * b));
  return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// The value of b as exactly n digits (it must fit).
Num from_bn(const BIGNUM* b, size_t n) {
  std::vector<unsigned char> le(n * 4);
  EXPECT_GE(BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size())), 0) << "does not fit";
  Num a(n);
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) a[i] |= Digit{le[4 * i + k]} << (8 * k);
  return a;
}

std::string show(const Num& a) {
  Bn b = to_bn(a);
  char* h = BN_bn2hex(b.get());
  std::string s(h);
  OPENSSL_free(h);
  return s;
}

// Random numbers of n digits with a random number of significant digits, and now and then
// digits of the extreme patterns that carries and borrows feed on.
struct Gen {
  std::mt19937_64 rng{20260101};
  Digit digit() {
    switch (rng() % 8) {
      case 0: return 0;
      case 1: return 0xFFFFFFFFu;
      case 2: return 0x80000000u;
      case 3: return 1;
      default: return static_cast<Digit>(rng());
    }
  }
  Num number(size_t n, size_t significant) {
    Num a(n, 0);
    for (size_t i = 0; i < significant && i < n; ++i) a[i] = digit();
    if (significant > 0 && significant <= n && a[significant - 1] == 0) a[significant - 1] = 1;
    return a;
  }
  Num number(size_t n) { return number(n, n == 0 ? 0 : 1 + rng() % n); }
};

// Checks big_divide(u, v) against BN_div: quotient, remainder, zeros above the remainder,
// and that u and v are left unchanged.
void check_divide(const Num& u, const Num& v, Ctx& ctx) {
  const int ud = static_cast<int>(u.size()), vd = static_cast<int>(v.size());
  Num q(u.size() + 1, 0xAAAAAAAAu), r(u.size() + 1, 0xAAAAAAAAu);  // one guard digit each
  const Num u0 = u, v0 = v;
  ASSERT_EQ(big_divide(q.data(), r.data(), u.data(), ud, v.data(), vd), 0) << show(u) << " / " << show(v);
  EXPECT_EQ(q.back(), 0xAAAAAAAAu);
  EXPECT_EQ(r.back(), 0xAAAAAAAAu);
  q.pop_back();
  r.pop_back();
  Bn bu = to_bn(u), bv = to_bn(v), bq(BN_new()), br(BN_new());
  ASSERT_TRUE(BN_div(bq.get(), br.get(), bu.get(), bv.get(), ctx.c));
  EXPECT_EQ(q, from_bn(bq.get(), u.size())) << show(u) << " / " << show(v);
  EXPECT_EQ(r, from_bn(br.get(), u.size())) << show(u) << " % " << show(v);
  EXPECT_EQ(u, u0);
  EXPECT_EQ(v, v0);
}

TEST(BigMultiply, MatchesBignumForEverySize) {
  Gen g;
  Ctx ctx;
  for (size_t n = 0; n <= BIG_MAX_DIGITS; ++n) {
    for (int rep = 0; rep < 30; ++rep) {
      Num u = g.number(n), v = g.number(n), w(2 * n + 1, 0x5555u);
      ASSERT_EQ(big_multiply(w.data(), u.data(), v.data(), static_cast<int>(n)), 0);
      EXPECT_EQ(w.back(), 0x5555u);
      w.pop_back();
      Bn p(BN_new());
      ASSERT_TRUE(BN_mul(p.get(), to_bn(u).get(), to_bn(v).get(), ctx.c));
      ASSERT_EQ(w, from_bn(p.get(), 2 * n)) << show(u) << " * " << show(v);
    }
  }
}

TEST(BigDivide, MatchesBignumForEverySize) {
  Gen g;
  Ctx ctx;
  for (size_t vd = 1; vd <= BIG_MAX_DIGITS; ++vd) {
    // Dividends from one digit up to the largest product, shorter or longer than the divisor.
    for (size_t ud : {size_t{1}, vd / 2 + 1, vd, vd + 1, 2 * vd, size_t{BIG_MAX_PRODUCT}}) {
      for (int rep = 0; rep < 12; ++rep) {
        Num u = g.number(ud), v = g.number(vd);
        check_divide(u, v, ctx);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(BigDivide, SingleDigitDivisors) {
  Gen g;
  Ctx ctx;
  for (Digit d : {1u, 2u, 3u, 10u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x10001u}) {
    for (size_t ud : {1, 2, 8, 51, 102}) {
      // As a divisor of one digit and as one padded with zero digits above.
      check_divide(g.number(ud), Num{d}, ctx);
      Num padded(5, 0);
      padded[0] = d;
      check_divide(g.number(ud), padded, ctx);
    }
  }
}

TEST(BigDivide, EqualAndNearlyEqualOperands) {
  Gen g;
  Ctx ctx;
  for (size_t n : {2, 3, 8, 51}) {
    for (int rep = 0; rep < 20; ++rep) {
      Num v = g.number(n, n);
      check_divide(v, v, ctx);  // u = v: quotient 1, remainder 0
      Num below = v, above = v;
      big_sub(below.data(), v.data(),
              Num([&] {
                Num one(n, 0);
                one[0] = 1;
                return one;
              }())
                  .data(),
              static_cast<int>(n));
      check_divide(below, v, ctx);  // u = v - 1: quotient 0
      if (big_add(above.data(), v.data(), v.data(), static_cast<int>(n)) == 0)
        check_divide(above, v, ctx);  // u = 2v
      // u in fewer digits than v, and v given with spare zero digits above u's length.
      Num shortu(n - 1);
      for (auto& d : shortu) d = g.digit();
      check_divide(shortu, v, ctx);
    }
  }
  check_divide(Num{0, 0, 0}, Num{5, 6}, ctx);  // zero dividend
}

// Operands that reach Algorithm D's rare steps, each checked against OpenSSL. Each was checked
// to take the step named, with a model of the algorithm written apart from this code.
TEST(BigDivide, RareCorrectionSteps) {
  Ctx ctx;
  struct Case {
    const char* why;
    Num u, v;
  };
  const std::vector<Case> cases = {
      // The estimate 0xFFFFFFFE passes the test against v[nv-2], but the subtraction borrows.
      {"add back", {0, 0, 0x80000000u, 0x7FFFFFFFu}, {1, 0, 0x80000000u}},
      {"add back, larger remainder", {3, 0, 0x80000000u, 0x7FFFFFFFu}, {1, 0, 0x80000000u}},
      {"add back at the second quotient digit", {0, 0, 0, 0x80000000u, 0x7FFFFFFFu}, {1, 0, 0x80000000u}},
      // The window's top digit equals the divisor's: the estimate is capped at 2^32 - 1 (after an
      // add-back at the digit above).
      {"add back, then estimate capped",
       {0xFFFFFFFFu, 0x64892834u, 0xFFFFFFFFu, 0xFFFFFFFFu},
       {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"corrected, then capped and corrected",
       {0xFFFFFFFFu, 0x0585A01Cu, 0x80000002u},
       {0xFFFFFFFFu, 0x80000002u}},
      // The test against v[nv-2] lowers the estimate once, and twice.
      {"one correction", {0, 0, 0x7FFFFFFFu, 0x40000000u}, {0, 0xFFFFFFFFu, 0x80000000u}},
      {"two corrections", {0, 0xFFFFFFFEu, 0, 0x7FFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0x80000000u}},
      // Normalising by 31 bits, the shifted-out bits carried into the extra digit.
      {"normalise by 31", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    check_divide(c.u, c.v, ctx);
  }
}

// A random search for operands whose quotient digit estimate needs the add-back, by a model of
// the estimate written from Knuth's description with BIGNUM: keeps the search honest about
// reaching that step, and checks every hit.
TEST(BigDivide, AddBackOperandsFoundBySearch) {
  Ctx ctx;
  std::mt19937_64 rng(99);
  int hits = 0;
  for (int attempt = 0; attempt < 200000 && hits < 50; ++attempt) {
    // Divisors with a normalised top digit and digit patterns near the borders.
    const size_t nv = 2 + rng() % 3;
    Num v(nv), u(nv + 1);
    auto pick = [&] {
      switch (rng() % 4) {
        case 0: return Digit{0};
        case 1: return Digit{0xFFFFFFFFu};
        case 2: return static_cast<Digit>(rng() % 4);
        default: return static_cast<Digit>(rng());
      }
    };
    for (auto& d : v) d = pick();
    v[nv - 1] |= 0x80000000u;
    for (auto& d : u) d = pick();
    u[nv] = std::min<Digit>(u[nv], v[nv - 1]);  // the window's top stays within one digit
    // The estimate after Knuth's test, computed on the top three digits.
    const uint64_t top = (uint64_t{u[nv]} << 32) | u[nv - 1];
    uint64_t qhat = std::min<uint64_t>(top / v[nv - 1], 0xFFFFFFFFu);
    uint64_t rhat = top - qhat * v[nv - 1];
    while (rhat < (uint64_t{1} << 32) && qhat * v[nv - 2] > ((rhat << 32) | u[nv - 2])) {
      --qhat;
      rhat += v[nv - 1];
    }
    Bn bu = to_bn(u), bv = to_bn(v), bq(BN_new()), br(BN_new());
    ASSERT_TRUE(BN_div(bq.get(), br.get(), bu.get(), bv.get(), ctx.c));
    if (BN_num_bits(bq.get()) > 32 || qhat != BN_get_word(bq.get()) + 1) continue;
    ++hits;
    check_divide(u, v, ctx);
  }
  EXPECT_GE(hits, 1) << "the search found no operand that needs the add-back";
}

TEST(BigDivide, ZeroDivisorAndBadCounts) {
  Num q(4, 7), r(4, 7);
  const Num u = {1, 2, 3, 4}, zero = {0, 0};
  EXPECT_EQ(big_divide(q.data(), r.data(), u.data(), 4, zero.data(), 2), -1);
  EXPECT_EQ(q, Num(4, 0));
  EXPECT_EQ(r, Num(4, 0));
  EXPECT_EQ(big_divide(q.data(), r.data(), u.data(), 4, zero.data(), 0), -1);
  q.assign(4, 7);
  EXPECT_EQ(big_divide(q.data(), r.data(), u.data(), -1, u.data(), 2), -1);
  EXPECT_EQ(big_divide(q.data(), r.data(), u.data(), 4, u.data(), BIG_MAX_DIGITS + 1), -1);
  EXPECT_EQ(q, Num(4, 7));  // a count out of range writes nothing
  Num m(2, 9);
  EXPECT_EQ(big_modulo(m.data(), u.data(), 4, zero.data(), 2), -1);
  EXPECT_EQ(m, Num(2, 0));
}

TEST(BigModulo, MatchesBignumIncludingShortDividends) {
  Gen g;
  Ctx ctx;
  for (size_t vd = 1; vd <= BIG_MAX_DIGITS; vd += 5) {
    for (size_t ud : {size_t{1}, vd, 2 * vd}) {
      Num u = g.number(ud), v = g.number(vd), r(vd + 1, 0x1234u);
      ASSERT_EQ(big_modulo(r.data(), u.data(), static_cast<int>(ud), v.data(), static_cast<int>(vd)), 0);
      EXPECT_EQ(r.back(), 0x1234u);
      r.pop_back();
      Bn br(BN_new());
      ASSERT_TRUE(BN_mod(br.get(), to_bn(u).get(), to_bn(v).get(), ctx.c));
      EXPECT_EQ(r, from_bn(br.get(), vd)) << show(u) << " % " << show(v);
    }
  }
}

TEST(BigModMult, MatchesBignumAlsoInPlace) {
  Gen g;
  Ctx ctx;
  for (size_t n = 1; n <= BIG_MAX_DIGITS; ++n) {
    for (int rep = 0; rep < 8; ++rep) {
      Num x = g.number(n), y = g.number(n), m = g.number(n), a(n);
      Bn want(BN_new());
      ASSERT_TRUE(BN_mod_mul(want.get(), to_bn(x).get(), to_bn(y).get(), to_bn(m).get(), ctx.c));
      const int in = static_cast<int>(n);
      ASSERT_EQ(big_mod_mult(a.data(), x.data(), y.data(), m.data(), in), 0);
      EXPECT_EQ(a, from_bn(want.get(), n));
      Num x2 = x;  // a the same array as x
      big_mod_mult(x2.data(), x2.data(), y.data(), m.data(), in);
      EXPECT_EQ(x2, from_bn(want.get(), n));
      Num y2 = y;  // a the same array as y
      big_mod_mult(y2.data(), x.data(), y2.data(), m.data(), in);
      EXPECT_EQ(y2, from_bn(want.get(), n));
    }
  }
}

TEST(BigModExp, MatchesBignumForEverySize) {
  Gen g;
  Ctx ctx;
  for (size_t n = 1; n <= BIG_MAX_DIGITS; ++n) {
    for (int rep = 0; rep < 3; ++rep) {
      // Long exponents at small sizes, short ones at large sizes, to keep the run brief.
      Num x = g.number(n), m = g.number(n), e = g.number(n, n <= 8 ? n : 1 + g.rng() % 2);
      if (big_is_zero(e.data(), static_cast<int>(n))) e[0] = 3;
      x = from_bn(to_bn(x).get(), n);
      // BN_mod_exp reduces x first; ours does not (an exponent of 1 returns x as it is), so
      // compare with a reduced x whenever the exponent is above 1.
      Num y(n);
      ASSERT_EQ(big_mod_exp(y.data(), x.data(), e.data(), m.data(), static_cast<int>(n)), 0);
      Bn want(BN_new());
      ASSERT_TRUE(BN_mod_exp(want.get(), to_bn(x).get(), to_bn(e).get(), to_bn(m).get(), ctx.c));
      if (BN_is_one(to_bn(e).get()))
        EXPECT_EQ(y, x);
      else
        EXPECT_EQ(y, from_bn(want.get(), n)) << show(x) << " ^ " << show(e) << " % " << show(m);
    }
  }
}

TEST(BigModExp, EdgeCases) {
  const Num m = {0xFFFFFFFBu, 0xFFFFFFFFu};  // an odd modulus
  const Num x = {0xFFFFFFFFu, 0xFFFFFFFFu};  // above m
  Num y(2);
  // Exponent 1 returns x unreduced.
  EXPECT_EQ(big_mod_exp(y.data(), x.data(), Num{1, 0}.data(), m.data(), 2), 0);
  EXPECT_EQ(y, x);
  // Exponent 2 reduces: (m + 4)^2 = 16 mod m.
  EXPECT_EQ(big_mod_exp(y.data(), x.data(), Num{2, 0}.data(), m.data(), 2), 0);
  EXPECT_EQ(y, (Num{16, 0}));
  // The exponent's highest bit sits in a higher digit: 2^(2^32) mod m.
  Ctx ctx;
  Bn want(BN_new()), two(BN_new());
  BN_set_word(two.get(), 2);
  ASSERT_TRUE(BN_mod_exp(want.get(), two.get(), to_bn(Num{0, 1}).get(), to_bn(m).get(), ctx.c));
  EXPECT_EQ(big_mod_exp(y.data(), Num{2, 0}.data(), Num{0, 1}.data(), m.data(), 2), 0);
  EXPECT_EQ(y, from_bn(want.get(), 2));
  // A zero exponent and a zero digit count are refused.
  y = {5, 5};
  EXPECT_EQ(big_mod_exp(y.data(), x.data(), Num{0, 0}.data(), m.data(), 2), -1);
  EXPECT_EQ(y, (Num{0, 0}));
  EXPECT_EQ(big_mod_exp(y.data(), x.data(), Num{1, 0}.data(), m.data(), 0), -1);
  // A zero modulus gives zero (the division fails) rather than anything undefined.
  EXPECT_EQ(big_mod_exp(y.data(), x.data(), Num{3, 0}.data(), Num{0, 0}.data(), 2), 0);
  EXPECT_EQ(y, (Num{0, 0}));
}

TEST(BigHelpers, Edges) {
  Num a = {0xFFFFFFFFu, 0xFFFFFFFFu}, b = {1, 0}, s(2);
  EXPECT_EQ(big_add(s.data(), a.data(), b.data(), 2), 1u);
  EXPECT_EQ(s, (Num{0, 0}));
  EXPECT_EQ(big_sub(s.data(), b.data(), a.data(), 2), 1u);
  EXPECT_EQ(s, (Num{2, 0}));
  EXPECT_EQ(big_sub(s.data(), a.data(), a.data(), 2), 0u);
  EXPECT_TRUE(big_is_zero(s.data(), 2));
  EXPECT_EQ(big_compare(a.data(), b.data(), 2), 1);
  EXPECT_EQ(big_compare(b.data(), a.data(), 2), -1);
  EXPECT_EQ(big_compare(a.data(), a.data(), 2), 0);
  EXPECT_EQ(big_compare(Num{5, 1}.data(), Num{6, 0}.data(), 2), 1);  // the top digit decides
  EXPECT_EQ(big_digits(Num{0, 0, 0}.data(), 3), 0);
  EXPECT_EQ(big_digits(Num{0, 7, 0}.data(), 3), 2);
  Num sh = {0x80000001u, 0x40000000u};
  EXPECT_EQ(big_shift_left(s.data(), sh.data(), 1, 2), 0u);
  EXPECT_EQ(s, (Num{2, 0x80000001u}));
  EXPECT_EQ(big_shift_left(s.data(), sh.data(), 2, 2), 1u);
  EXPECT_EQ(big_shift_right(s.data(), sh.data(), 1, 2), 0x80000000u);
  EXPECT_EQ(s, (Num{0x40000000u, 0x20000000u}));
  EXPECT_EQ(big_shift_left(sh.data(), sh.data(), 0, 2), 0u);  // in place, by nothing
  EXPECT_EQ(sh, (Num{0x80000001u, 0x40000000u}));
  Digit p[2];
  digit_mult(p, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(p[0], 1u);
  EXPECT_EQ(p[1], 0xFFFFFFFEu);
  Digit q, r;
  const Digit t[2] = {0xFFFFFFFFu, 0x7FFFFFFFu};
  digit_div(&q, &r, t, 0x80000000u);
  EXPECT_EQ(q, 0xFFFFFFFFu);
  EXPECT_EQ(r, 0x7FFFFFFFu);
  Num d = {7, 0, 1};
  EXPECT_EQ(big_short_div(d.data(), d.data(), 2, 3), 1u);
  EXPECT_EQ(d, (Num{0x3, 0x80000000u, 0}));
  Num z = {1, 2, 3};
  big_set_digit(z.data(), 9, 3);
  EXPECT_EQ(z, (Num{9, 0, 0}));
}

}  // namespace
}  // namespace vorn::crypto
