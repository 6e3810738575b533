#ifndef DIAGNOSTIC_CENTER_STARTUP_ERROR_H_
#define DIAGNOSTIC_CENTER_STARTUP_ERROR_H_

#include <stdexcept>

namespace diagnostic_center {

// A start-up step that failed; the text names the step (or parameter) and
// the reason in one line.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_STARTUP_ERROR_H_
