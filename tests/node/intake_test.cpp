// Module controller filtering and the robot-status derivation.
#include <gtest/gtest.h>

#include <vector>

#include "diagnostic_center/event_intake.h"
#include "diagnostic_center/robot_status.h"

namespace {

using diagnostic_center::DiagnosticEvent;
using diagnostic_center::EventConfigMap;
using diagnostic_center::EventQueue;

// The header is left default, so the filter is tested on id and status alone.
DiagnosticEvent Event(int32_t id, int32_t status, const char* msg = "") {
  DiagnosticEvent e;
  e.event_id = id;
  e.status = status;
  e.msg = msg;
  return e;
}

// Each id is its own root cause. static_cast<uint32_t>(-1) keys -1 as 4294967295, and the -1 rows
// still pass, so the filter finds it under that key.
EventConfigMap Configured(std::vector<int32_t> ids) {
  EventConfigMap m;
  for (int32_t id : ids) {
    m[static_cast<uint32_t>(id)].event_id = id;
    m[static_cast<uint32_t>(id)].root_cause = id;
  }
  return m;
}

TEST(ControllerFilter, StatusAndConfiguration) {
  const EventConfigMap config = Configured({0, 17, -1});
  struct Row {
    int32_t id, status;
    bool passes;
  };
  // Only statuses 0 and 1 of a configured id pass. A clear of id 0 is refused even though 0 is
  // configured.
  const Row rows[] = {
      {17, 1, true},  {17, 0, true},   {0, 1, true},   {0, 0, false},   // clear of id 0 never
      {17, 2, false}, {17, -1, false}, {18, 1, false}, {18, 0, false},  // unconfigured
      {-1, 1, true},  {-1, 0, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(diagnostic_center::IntakePasses(Event(r.id, r.status), config), r.passes)
        << "id " << r.id << " status " << r.status;
  }
}

TEST(ControllerFilter, ForwardDrainsInboxKeepsOrderAndCopiesWholeEvents) {
  const EventConfigMap config = Configured({17, 18});
  EventQueue inbox, center;
  // An event already in the centre queue stays first; forwarded ones go after it.
  center.events.push_back(Event(18, 1, "already queued"));
  inbox.events.push_back(Event(17, 1, "first"));
  inbox.events.push_back(Event(99, 1, "unconfigured"));
  inbox.events.push_back(Event(17, 2, "bad status"));
  DiagnosticEvent stamped = Event(18, 0, "second");
  stamped.header.stamp.sec = -3;
  stamped.header.stamp.nanosec = 7;
  stamped.header.frame_id = "carried along";
  inbox.events.push_back(stamped);
  inbox.events.push_back(Event(17, 0, "third"));

  // The inbox is emptied of all five events, the two rejected ones included.
  diagnostic_center::ForwardIntake(inbox, center, config);

  EXPECT_TRUE(inbox.events.empty());
  ASSERT_EQ(center.events.size(), 4u);
  EXPECT_EQ(center.events[0].msg, "already queued");
  EXPECT_EQ(center.events[1].msg, "first");
  EXPECT_EQ(center.events[2].msg, "second");
  // The stamp, including a negative second, and the frame_id are copied unchanged.
  EXPECT_EQ(center.events[2].header.stamp.sec, -3);
  EXPECT_EQ(center.events[2].header.stamp.nanosec, 7u);
  EXPECT_EQ(center.events[2].header.frame_id, "carried along");
  EXPECT_EQ(center.events[3].msg, "third");

  diagnostic_center::ForwardIntake(inbox, center, config);  // an empty inbox adds nothing
  EXPECT_EQ(center.events.size(), 4u);
}

TEST(RobotStatus, Derivation) {
  struct Row {
    int32_t status, sub, robot;
  };
  // Status 1, 3 and 5 give 1 whatever sub is. Status 2 gives 3 only with sub 2, otherwise 2. Every
  // other status gives 2.
  const Row rows[] = {
      {1, 0, 1}, {1, 2, 1}, {1, -5, 1}, {2, 2, 3}, {2, 0, 2}, {2, 3, 2},   {2, -2, 2},
      {3, 7, 1}, {5, 2, 1}, {0, 0, 2},  {4, 2, 2}, {6, 0, 2}, {100, 2, 2}, {-1, 2, 2},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(diagnostic_center::DeriveRobotStatus(r.status, r.sub), r.robot)
        << r.status << "/" << r.sub;
  }
}

}  // namespace
