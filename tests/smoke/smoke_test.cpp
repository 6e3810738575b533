/*
 * Checks that HttpRule is linked in and reports its full descriptor name.
 */
#include <gtest/gtest.h>
#include "google/api/annotations.pb.h"

TEST(Smoke, PublishedHttpRuleIsRegistered) {
  google::api::HttpRule rule;
  rule.set_get("/v1/x");
  EXPECT_EQ(rule.GetDescriptor()->full_name(), "google.api.HttpRule");
}
