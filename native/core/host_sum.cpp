// Sums of products that come out as the host's own sum() of ints and floats would.
#include "core/host_sum.h"

#include <limits>

namespace velmora::core {

namespace {
bool fits_int64(__int128 v) {
    return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}
}  // namespace

void HostSum::add_int(__int128 term) {
    switch (phase_) {
        case Phase::SmallInt:
            int_sum_ += term;  // both parts fit in 64 bits, so no 128-bit overflow
            if (!fits_int64(term) || !fits_int64(int_sum_)) phase_ = Phase::BigInt;
            return;
        case Phase::BigInt: {
            __int128 next;
            if (__builtin_add_overflow(int_sum_, term, &next)) {
                // Beyond 128 bits: carry on in floating point.
                plain_sum_ = static_cast<double>(int_sum_) + static_cast<double>(term);
                phase_ = Phase::Plain;
            } else {
                int_sum_ = next;
            }
            return;
        }
        case Phase::Compensated:
            if (fits_int64(term)) {
                compensated_.add_uncompensated(static_cast<double>(term));  // as the host adds small ints
            } else {
                plain_sum_ = compensated_.value() + static_cast<double>(term);
                phase_ = Phase::Plain;
            }
            return;
        case Phase::Plain:
            plain_sum_ += static_cast<double>(term);
            return;
    }
}

void HostSum::add_float(double term) {
    switch (phase_) {
        case Phase::SmallInt:
            // The first float replaces the integer total; compensation starts from there.
            compensated_.add(static_cast<double>(int_sum_) + term);
            phase_ = Phase::Compensated;
            return;
        case Phase::BigInt:
            plain_sum_ = static_cast<double>(int_sum_) + term;
            phase_ = Phase::Plain;
            return;
        case Phase::Compensated:
            compensated_.add(term);
            return;
        case Phase::Plain:
            plain_sum_ += term;
            return;
    }
}

double HostSum::value() const {
    switch (phase_) {
        case Phase::SmallInt:
        case Phase::BigInt:
            return static_cast<double>(int_sum_);
        case Phase::Compensated:
            return compensated_.value();
        case Phase::Plain:
            return plain_sum_;
    }
    return plain_sum_;
}

}  // namespace velmora::core
