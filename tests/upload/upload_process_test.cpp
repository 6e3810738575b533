// The node, task_manage_sink and diagctl as processes on loopback: what the
// server receives for a raise, a clear and the current-failure ticks, what
// the node logs for failing servers, and the stop with calls still waiting.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "cloud/operate_diagnostic.pb.h"
#include "sink_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using manage_task_map::DiagEventInfo;
using manage_task_map::DiagEventInfoList;
using namespace std::chrono_literals;

constexpr int32_t kRaiseStamp = 1797169802;
// Waits for a process's start, a diagctl run or an upload: deadlines for a
// busy machine, not limits of what is tested.
constexpr auto kBusyDeadline = 60s;

using test_support::ChildProcess;
using test_support::RunToEnd;
using test_support::SinkProcess;
using test_support::TempDir;
using test_support::Upload;
using test_support::WaitFor;

// Every upload the sink has printed; a line that does not parse fails the
// test.
std::vector<Upload> ParseUploads(const SinkProcess& sink) {
  for (const std::string& line : sink.BadLines())
    ADD_FAILURE() << "sink line does not parse: " << line;
  return sink.Uploads();
}

std::vector<Upload> Only(const std::vector<Upload>& all, const std::string& method) {
  std::vector<Upload> out;
  for (const auto& u : all) {
    if (u.method == method) out.push_back(u);
  }
  return out;
}

// One node with its sink on a domain of its own.
class UploadProcessTest : public ::testing::Test {
 protected:
  void StartSink(const std::vector<std::string>& extra) {
    sink_ = std::make_unique<SinkProcess>(TASK_MANAGE_SINK, extra, "", kBusyDeadline);
    address_ = sink_->address();
    ASSERT_TRUE(std::regex_match(address_, std::regex("127\\.0\\.0\\.1:[0-9]+"))) << address_;
  }

  void StartNode(int domain, const std::string& addr, int64_t deadline_s,
                 const std::vector<std::string>& extra_args = {}) {
    domain_ = std::to_string(domain);
    const fs::path params = tmp_.path() / "params.yaml";
    std::ofstream(params) << "diagnostic_center:\n"
                             "  ros__parameters:\n"
                             "    diag_event_list: [17, 18]\n"
                             "    17_description: \"lidar lost\"\n"
                             "    17_influence: \"no mapping\"\n"
                             "    17_advice: \"check the cable\"\n"
                             "    17_level: 1\n"
                             "    17_model: 2\n"
                             "    17_visibility: \"FAE\"\n"
                             "    18_root_cause: 17\n"
                             "    upload_cur_failures_space: 1\n"
                             "    fault_record_refresh_space: 1\n"
                             "    fault_record_dir: \"" +
                                 (tmp_.path() / "record").string() +
                                 "\"\n"
                                 "    diag_event_upload_addr: \"" +
                                 addr +
                                 "\"\n"
                                 "    diag_event_upload_deadline: " +
                                 std::to_string(deadline_s) + "\n";
    std::vector<std::string> args{"--ros-args", "--params-file", params.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    node_ = std::make_unique<ChildProcess>(
        DIAGNOSTIC_CENTER, args,
        std::map<std::string, std::string>{{"ROS_DOMAIN_ID", domain_}, {"TZ", "UTC"}});
    ASSERT_TRUE(node_->WaitForStderr("fault recorder file path : ", kBusyDeadline))
        << node_->Stderr();
  }

  int Diagctl(const std::vector<std::string>& args) {
    std::string out;
    std::string err;
    const int rc = RunToEnd(DIAGCTL, args, {{"ROS_DOMAIN_ID", domain_}}, kBusyDeadline, &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    return rc;
  }
  void Publish(int32_t id, int32_t status, int32_t stamp) {
    Diagctl({"pub-event", "--topic", "arm_driver_diag_topic", "--id", std::to_string(id),
             "--status", std::to_string(status), "--msg", "m", "--stamp", std::to_string(stamp)});
  }

  // Waits until the sink has printed an upload that pred accepts.
  bool WaitForUpload(const std::function<bool(const Upload&)>& pred,
                     std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
          for (const auto& u : ParseUploads(*sink_)) {
            if (pred(u)) return true;
          }
          return false;
        },
        timeout);
  }

  TempDir tmp_;
  std::string domain_;
  std::string address_;
  std::unique_ptr<SinkProcess> sink_;
  std::unique_ptr<ChildProcess> node_;
};

DiagEventInfo Expected17() {
  DiagEventInfo info;
  info.set_event_id(17);
  info.set_level(static_cast<manage_task_map::FailureLevel>(1));
  info.set_model(static_cast<manage_task_map::FailureModel>(2));
  info.mutable_occur_time()->set_seconds(kRaiseStamp);
  info.set_event_desc("lidar lost");
  info.set_status(manage_task_map::EXIST_STATUS);
  info.set_failure_type(manage_task_map::HISTORY);
  info.set_event_influence("no mapping");
  info.set_handle_advise("check the cable");
  info.set_visible_level(manage_task_map::FAE);
  return info;
}

TEST_F(UploadProcessTest, RaiseClearAndCurrentListsReachTheServer) {
  StartSink({});
  StartNode(150, address_, 30);
  const auto history = [](manage_task_map::FailureStatus s) {
    return [s](const Upload& u) {
      return u.method == "UploadHistoryFailure" && u.history.status() == s;
    };
  };

  Publish(17, 1, kRaiseStamp);
  ASSERT_TRUE(WaitForUpload(history(manage_task_map::EXIST_STATUS), 5s))
      << sink_->process().Stdout();
  DiagEventInfo current_item = Expected17();
  current_item.set_failure_type(manage_task_map::CURRENT);
  ASSERT_TRUE(WaitForUpload(
      [&](const Upload& u) {
        return u.method == "UploadCurrentFailures" && u.current.diag_event_infos_size() == 1 &&
               google::protobuf::util::MessageDifferencer::Equals(u.current.diag_event_infos(0),
                                                                  current_item);
      },
      5s))
      << sink_->process().Stdout();

  const int64_t before = std::time(nullptr);
  Publish(17, 0, kRaiseStamp + 8);
  ASSERT_TRUE(WaitForUpload(history(manage_task_map::RECOVER_STATUS), 5s))
      << sink_->process().Stdout();
  const int64_t after = std::time(nullptr);
  // The tick after the clear sends an empty list.
  size_t uploads_at_clear = 0;
  {
    const auto all = ParseUploads(*sink_);
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].method == "UploadHistoryFailure" &&
          all[i].history.status() == manage_task_map::RECOVER_STATUS) {
        uploads_at_clear = i + 1;
      }
    }
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto all = ParseUploads(*sink_);
        for (size_t i = uploads_at_clear; i < all.size(); ++i) {
          if (all[i].method == "UploadCurrentFailures" &&
              all[i].current.diag_event_infos_size() == 0)
            return true;
        }
        return false;
      },
      5s))
      << sink_->process().Stdout();

  const auto histories = Only(ParseUploads(*sink_), "UploadHistoryFailure");
  ASSERT_EQ(histories.size(), 2u)
      << sink_->process().Stdout();  // one per tree change, nothing resent
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(histories[0].history, Expected17()))
      << histories[0].history.DebugString();
  DiagEventInfo recovered = histories[1].history;
  EXPECT_GE(recovered.recover_time().seconds(), before);
  EXPECT_LE(recovered.recover_time().seconds(), after);
  recovered.clear_recover_time();
  DiagEventInfo expected_recover = Expected17();
  expected_recover.set_status(manage_task_map::RECOVER_STATUS);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(recovered, expected_recover))
      << recovered.DebugString();

  const std::string log = node_->Stderr();
  // The record's text form, as the console shows a message of several lines.
  EXPECT_NE(log.find("send upload history failure, detail : " + Expected17().DebugString()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[diagnostic_center]: event upload success"), std::string::npos) << log;
  EXPECT_EQ(log.find("ErrorUploadClient"), std::string::npos) << log;

  EXPECT_EQ(node_->Stop(SIGTERM, 5s), 0) << node_->Stderr();
}

// A configured text that is not UTF-8 (Latin-1 here) is named at start-up,
// uploaded with U+FFFD in its place so the server accepts the record, and
// recorded with its byte escaped.
TEST_F(UploadProcessTest, TextNotUtf8IsUploadedReplacedAndRecordedEscaped) {
  StartSink({});
  StartNode(191, address_, 30, {"-p", "17_description:=caf\xE9"});
  Publish(17, 1, kRaiseStamp);
  ASSERT_TRUE(WaitForUpload([](const Upload& u) { return u.method == "UploadHistoryFailure"; }, 5s))
      << sink_->process().Stdout();
  ASSERT_TRUE(node_->WaitForStderr("event upload success", 5s)) << node_->Stderr();
  DiagEventInfo expected = Expected17();
  expected.set_event_desc("caf\uFFFD");
  const auto histories = Only(ParseUploads(*sink_), "UploadHistoryFailure");
  ASSERT_EQ(histories.size(), 1u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(histories[0].history, expected))
      << histories[0].history.DebugString();
  EXPECT_EQ(node_->Stop(SIGTERM, 5s), 0) << node_->Stderr();

  const std::string log = node_->Stderr();
  EXPECT_EQ(log.find("ErrorUploadClient"), std::string::npos) << log;
  const std::string warn =
      "[diagnostic_center]: parameters not valid UTF-8, uploaded with U+FFFD in place of each "
      "invalid sequence : 17_description\n";
  const size_t at = log.find(warn);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warn, at + 1), std::string::npos) << log;  // once
  const size_t line_start = log.rfind('\n', at) + 1;            // npos + 1 is 0
  EXPECT_EQ(log.compare(line_start, 7, "[WARN] "), 0) << log;

  std::string record;
  for (const auto& file : fs::directory_iterator(tmp_.path() / "record")) {
    record += test_support::ReadFile(file.path());
  }
  EXPECT_NE(record.find(" fault_id : 17, fault_desc : caf\\xE9, status : fault, event_msg : m\n"),
            std::string::npos)
      << record;
}

struct FailingServer {
  const char* name;
  std::vector<std::string> sink_args;  // empty name list: no server at all
  bool no_server;
  std::string expected;
};

// Every failed upload is one ERROR line, and the node goes on serving.
TEST_F(UploadProcessTest, FailingServersAreLoggedAsErrors) {
  const std::vector<FailingServer> cases = {
      {"nothing listening",
       {},
       true,
       "ErrorUploadClient::AsyncCompleteRpc error code : 14, error_message : "},
      {"error with binary details",
       {"--code", "9", "--message", "robot unknown", "--details", "id\x01\x7f"},
       false,
       "ErrorUploadClient::AsyncCompleteRpc error code : 9, error_message : robot unknown, "
       "error_detail : "
       "id\\x01\\x7F\n"},
  };
  int domain = 152;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string addr;
    if (c.no_server) {
      StartSink({});
      addr = address_;
      ASSERT_EQ(sink_->process().Stop(SIGTERM, 5s), 0);  // its port is free again
    } else {
      StartSink(c.sink_args);
      addr = address_;
    }
    StartNode(domain++, addr, 30);
    Publish(17, 1, kRaiseStamp);
    ASSERT_TRUE(node_->WaitForStderr(c.expected, 10s)) << node_->Stderr();
    EXPECT_NE(node_->Stderr().find("[ERROR]"), std::string::npos);
    EXPECT_EQ(node_->Stderr().find("event upload success"), std::string::npos);
    Diagctl({"call"});  // still serving
    EXPECT_EQ(node_->Stop(SIGTERM, 5s), 0) << node_->Stderr();
    node_.reset();
    sink_.reset();
  }
}

// A server that never answers does not hold the stop up: the calls still
// waiting are cancelled (status 1, not the deadline's 4) and logged, and the
// node ends long before their deadline would have ended them. The deadline
// is long enough for a stop on a busy machine to stay far below it.
TEST_F(UploadProcessTest, StopWithCallsWaitingOnAHangingServer) {
  constexpr int64_t kDeadlineS = 120;
  StartSink({"--hang"});
  StartNode(155, address_, kDeadlineS);
  Publish(17, 1, kRaiseStamp);
  ASSERT_TRUE(WaitForUpload([](const Upload& u) { return u.method == "UploadHistoryFailure"; },
                            kBusyDeadline));
  ASSERT_TRUE(WaitForUpload([](const Upload& u) { return u.method == "UploadCurrentFailures"; },
                            kBusyDeadline));

  EXPECT_EQ(node_->Stop(SIGTERM, std::chrono::seconds(kDeadlineS / 2)), 0) << node_->Stderr();
  EXPECT_NE(node_->Stderr().find("ErrorUploadClient::AsyncCompleteRpc error code : 1, "),
            std::string::npos)
      << node_->Stderr();
  EXPECT_EQ(node_->Stderr().find("error code : 4, "), std::string::npos) << node_->Stderr();
}

}  // namespace
