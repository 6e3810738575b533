// builtin_interfaces/Time: a point in time as seconds and nanoseconds.
#ifndef BUILTIN_INTERFACES__MSG__TIME_HPP_
#define BUILTIN_INTERFACES__MSG__TIME_HPP_

#include <cstdint>
#include <memory>

namespace builtin_interfaces {
namespace msg {

struct Time {
  using SharedPtr = std::shared_ptr<Time>;
  using ConstSharedPtr = std::shared_ptr<const Time>;
  using UniquePtr = std::unique_ptr<Time>;

  int32_t sec = 0;
  uint32_t nanosec = 0;

  bool operator==(const Time& o) const { return sec == o.sec && nanosec == o.nanosec; }
  bool operator!=(const Time& o) const { return !(*this == o); }
};

}  // namespace msg
}  // namespace builtin_interfaces

#endif  // BUILTIN_INTERFACES__MSG__TIME_HPP_
