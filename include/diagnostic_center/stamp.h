#ifndef DIAGNOSTIC_CENTER_STAMP_H_
#define DIAGNOSTIC_CENTER_STAMP_H_

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"

namespace diagnostic_center {

// A time as whole seconds and nanoseconds in [0, 1e9).
struct StampTime {
  int64_t sec;
  int64_t nanosec;
};

// The one rule for a stamp's time: whole seconds in nanosec are carried into
// sec, rounding down, so nanosec ends in [0, 1e9). A message stamp may
// carry 1e9 or more in nanosec; a nanosecond count goes in as
// NormalizeStamp(0, ns). Record lines, upload records and the tree all take
// their times through it, so they agree on every stamp.
StampTime NormalizeStamp(int64_t sec, int64_t nanosec);

// Nanoseconds of a message stamp (sec as int32, nanosec as uint32); the
// same instant NormalizeStamp gives, as one count.
int64_t StampToNs(const builtin_interfaces::msg::Time& stamp);

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_STAMP_H_
