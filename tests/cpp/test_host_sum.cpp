// Sums that must come out as the host's sum() would: exact integers, compensated floats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/host_sum.h"

using namespace velmora::core;

namespace {

// The host's own compensated step: the larger operand by magnitude goes first.
struct ReferenceSum {
    // Checks HostSum and FloatSum against the host's sum(): integer products add exactly until the
    // first float, floats add with a compensation term, and non-finite values propagate.
    // ReferenceSum redoes the host's compensated step branch by branch. A randomized test requires
    // FloatSum to agree with it bit for bit through FloatSum::total, including NaN and the sign of
    // zero.
    double sum = 0.0, compensation = 0.0;
    void add(double x) {
        const double t = sum + x;
        // Subtracting t from the operand of larger magnitude first recovers exactly the part of
        // the smaller operand that was lost in t.
        if (std::fabs(sum) >= std::fabs(x))
            compensation += (sum - t) + x;
        else
            compensation += (x - t) + sum;
        sum = t;
    }
    // Both sums finish through FloatSum::total, so only the accumulation step is compared.
    double value() const { return FloatSum::total(sum, compensation); }
};

bool same(double a, double b) {
    // NaNs match only each other, and zeros must agree in sign, since == treats -0.0 and 0.0 as
    // equal.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

double sum_floats(std::initializer_list<double> xs) {
    HostSum s;
    for (double x : xs) s.add_float(x);
    return s.value();
}

}  // namespace

TEST(HostSum, FloatsAreCompensated) {
    // Plain addition would lose the 1.0 beside 1e100; the compensation term keeps it.
    EXPECT_EQ(sum_floats({1e100, 1.0, -1e100}), 1.0);
    // Added plainly, ten 0.1s give 0.9999999999999999.
    EXPECT_EQ(sum_floats({0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}), 1.0);
    EXPECT_TRUE(same(sum_floats({-0.0}), 0.0));  // the sum starts from the integer 0
    EXPECT_EQ(sum_floats({}), 0.0);
}

TEST(HostSum, NonFiniteSumsStayNonFinite) {
    EXPECT_EQ(sum_floats({INFINITY, 1.0}), INFINITY);
    EXPECT_EQ(sum_floats({1.0, INFINITY}), INFINITY);
    // 1e308 + 1e308 overflows to infinity, and the later -1e308 does not bring it back.
    EXPECT_EQ(sum_floats({1e308, 1e308, -1e308}), INFINITY);
    EXPECT_TRUE(std::isnan(sum_floats({INFINITY, -INFINITY})));
    EXPECT_TRUE(std::isnan(sum_floats({1.0, NAN, 2.0})));
}

TEST(HostSum, IntegersStayExactUntilTheFirstFloat) {
    HostSum s;
    const Number big = Number::of_int(int64_t{1} << 62);
    s.add_product(big, Number::of_int(4));  // 2**64: beyond 64 bits, still exact
    s.add_product(Number::of_int(1), Number::of_int(1));
    EXPECT_TRUE(s.is_int());
    // 2^64 + 1 needs 65 bits, so the single conversion at the end gives 2^64.
    EXPECT_EQ(s.value(), 18446744073709551616.0);  // 2**64 + 1 rounds once, at the end
    s.add_product(Number::of_float(0.5), Number::of_int(3));
    EXPECT_FALSE(s.is_int());
    EXPECT_EQ(s.value(), 18446744073709551616.0 + 1.5);
}

TEST(HostSum, TwoSumMatchesTheHostsCompensatedStep) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::uniform_int_distribution<int> pick(0, 99);
    // A special value is chosen when p is below 8, so 8 draws in 100.
    const double specials[] = {INFINITY, -INFINITY, NAN, 0.0, -0.0, 1.7e308, -1.7e308, 4.9e-324};
    for (int round = 0; round < 20000; ++round) {
        FloatSum fast;
        ReferenceSum reference;
        const int n = pick(rng) % 24;
        for (int i = 0; i < n; ++i) {
            const int p = pick(rng);
            const double x = p < 8 ? specials[p] : mantissa(rng) * std::pow(10.0, exponent(rng));
            fast.add(x);
            reference.add(x);
        }
        ASSERT_TRUE(same(fast.value(), reference.value())) << "round " << round;
    }
}
