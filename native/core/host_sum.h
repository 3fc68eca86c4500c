// Sums of products that come out as the host's own sum() of ints and floats would.
#pragma once
#include <cmath>
#include <cstdint>

namespace velmora::core {

// A number as the host keeps it: an integer (exact) or a float.
struct Number {
    union {
        double real;
        int64_t integer;
    };
    bool is_int;

    static Number of_int(int64_t v) {
        Number n;
        n.integer = v;
        n.is_int = true;
        return n;
    }
    static Number of_float(double v) {
        Number n;
        n.real = v;
        n.is_int = false;
        return n;
    }
    double as_double() const { return is_int ? static_cast<double>(integer) : real; }
};

// Compensated (Neumaier) float summation with the results of the host's sum() over floats.
// The host picks the larger operand by magnitude to get each addition's rounding error;
// the branch-free two-sum below yields that same exact error whenever the sum is finite
// (and a non-finite error is dropped either way), so every result is bit for bit the same.
template <typename T>
inline void two_sum_step(T &sum, T &compensation, T term) {
    const T t = sum + term;
    const T z = t - sum;
    compensation += (sum - (t - z)) + (term - z);
    sum = t;
}

class FloatSum {
public:
    void add(double term) { two_sum_step(sum_, compensation_, term); }
    double value() const { return total(sum_, compensation_); }
    static double total(double sum, double compensation) {
        return compensation != 0.0 && std::isfinite(compensation) ? sum + compensation : sum;
    }
    // The host adds small integers to a float total without touching the compensation.
    void add_uncompensated(double term) { sum_ += term; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

// Running value of sum() started at 0: exact integers until the first float, then
// compensated (Neumaier) float summation, with the host's fall-back to plain addition
// once an integer outgrows 64 bits.
class HostSum {
public:
    void add_product(Number a, Number b) {
        if (a.is_int && b.is_int)
            add_int(static_cast<__int128>(a.integer) * b.integer);
        else
            add_float(a.as_double() * b.as_double());
    }
    void add_int(__int128 term);
    void add_float(double term);

    bool is_int() const { return phase_ == Phase::SmallInt || phase_ == Phase::BigInt; }
    // The sum as the host's float() of it.
    double value() const;

private:
    enum class Phase { SmallInt, BigInt, Compensated, Plain };
    Phase phase_ = Phase::SmallInt;
    __int128 int_sum_ = 0;
    FloatSum compensated_;
    double plain_sum_ = 0.0;
};

}  // namespace velmora::core
