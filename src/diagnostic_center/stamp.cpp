#include "diagnostic_center/stamp.h"

namespace diagnostic_center {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

StampTime NormalizeStamp(int64_t sec, int64_t nanosec) {
  int64_t carry = nanosec / kNanosPerSecond;
  int64_t rest = nanosec % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    carry -= 1;
  }
  return StampTime{sec + carry, rest};
}

int64_t StampToNs(const builtin_interfaces::msg::Time& stamp) {
  // An int32 count of seconds times 1e9 plus a uint32 stays far inside int64.
  return int64_t{stamp.sec} * kNanosPerSecond + int64_t{stamp.nanosec};
}

}  // namespace diagnostic_center
