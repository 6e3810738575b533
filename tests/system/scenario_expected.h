// What the scenario expects of the node: record lines, upload records and
// the service's answer.
#ifndef SYSTEM_TEST_SCENARIO_EXPECTED_H_
#define SYSTEM_TEST_SCENARIO_EXPECTED_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/operate_diagnostic.pb.h"
#include "node_params.h"

namespace system_test {

using test_support::EventDef;

// One record line as the recorder writes it (UTC: the test runs the node
// with TZ=UTC). Texts are escaped as the recorder escapes them.
std::string ExpectedRecordLine(int64_t stamp_sec, int32_t id, const std::string& description,
                               int32_t status, const std::string& text);
std::string EscapedRecordText(const std::string& text);

// The history record of a failure entering (recover=false) or leaving the
// tree, without recover_time (checked apart: it is the wall clock's).
manage_task_map::DiagEventInfo ExpectedHistory(const EventDef& def, int64_t first_raise_sec,
                                               bool recover);
// The item of a current-failure list.
manage_task_map::DiagEventInfo ExpectedCurrent(const EventDef& def, int64_t first_raise_sec);

// Seconds of the system clock.
int64_t WallSeconds();

// Decodes the "diagnostic_srv" data into root ids; false when it is not a
// DiagSrvResp.
bool DecodeRoots(const std::string& data, std::vector<int32_t>* roots);

}  // namespace system_test

#endif  // SYSTEM_TEST_SCENARIO_EXPECTED_H_
