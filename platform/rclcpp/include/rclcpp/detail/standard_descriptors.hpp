// Descriptors 0, 1 and 2 held by something, so that nothing the process
// opens later takes their numbers.
#ifndef RCLCPP__DETAIL__STANDARD_DESCRIPTORS_HPP_
#define RCLCPP__DETAIL__STANDARD_DESCRIPTORS_HPP_

namespace rclcpp {
namespace detail {

// Gives each of descriptors 0, 1 and 2 that is closed /dev/null (read for
// 0, write for 1 and 2). Started with a closed stderr, the process would
// otherwise hand descriptor 2 to the next pipe or socket it opens, and
// write its console lines into it. Runs before the initialisers of any
// shared library in each program that calls it (their first descriptors
// would take the numbers too), so that the calls of rclcpp::init and of a
// program's main find nothing left to do; more calls do nothing.
void open_standard_descriptors();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__STANDARD_DESCRIPTORS_HPP_
