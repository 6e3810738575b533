// The upload address rule against real gRPC channels on loopback.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "dc_text/text_escape.h"
#include "diagnostic_center/upload_target.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// gRPC's own answer for a target: whether a channel to it becomes ready
// within the time given.
bool ChannelReaches(const std::string& target, std::chrono::milliseconds within) {
  const auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  return channel->WaitForConnected(std::chrono::system_clock::now() + within);
}

// Binds a UDP socket to a free port on 127.0.0.1: the port, or 0.
int BindLoopbackUdp(int* fd) {
  *fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(*fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    return ntohs(addr.sin_port);
  }
  return 0;
}

// A UDP port on loopback where nothing answers: a DNS server named there
// fails every lookup at once, so no test lookup leaves the machine.
int DeadUdpPort() {
  int fd = -1;
  const int port = BindLoopbackUdp(&fd);
  close(fd);
  return port;
}

// A DNS server on a loopback UDP port that answers every A question with
// 127.0.0.1 and any other with no record: a name looked up through it
// reaches the loopback server, and no lookup leaves the machine.
class LoopbackDns {
 public:
  LoopbackDns() : port_(BindLoopbackUdp(&fd_)), thread_([this] { Serve(); }) {}
  ~LoopbackDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    unsigned char query[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      // The header, then one question: the name's labels, type and class.
      size_t end = 12;
      while (end < static_cast<size_t>(n) && query[end] != 0) end += query[end] + 1;
      end += 5;
      if (end > static_cast<size_t>(n)) continue;
      const bool a = query[end - 4] == 0 && query[end - 3] == 1;
      std::vector<unsigned char> reply(query, query + end);
      reply[2] = 0x80 | (query[2] & 0x01);  // a response, recursion as asked
      reply[3] = 0x80;                      // recursion available, no error
      reply[7] = a ? 1 : 0;                 // answers
      for (int i = 8; i < 12; ++i) reply[i] = 0;
      if (a) {
        // The question's name, A, IN, a TTL of 60 s, 127.0.0.1.
        reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

struct TargetCase {
  const char* target;
  // The spelling the channel is given when gRPC would look a name up in
  // the system's DNS: the same target for gRPC (a target of no registered
  // scheme is "dns:///" + target) with a DNS server on loopback.
  const char* dialed = nullptr;
  // The port written is not the server's, though gRPC reaches it.
  bool other_port = false;
};

// The check refuses a target exactly when a real gRPC channel to it cannot
// reach the server written in it (one on a loopback port, on [::1], on
// unix sockets, some named with '?' and '#', and on an abstract one): it
// connects nowhere, or to another port or socket. {p} is the
// server's port, {wrap} that port plus 65536. A host name is looked up
// only through a DNS server on loopback: gRPC 1.51 with c-ares 1.18 leaks a
// little on every lookup of a name from the hosts file and on every DNS
// server without a port, which fails the leak checker; SaysWhy holds those
// targets.
TEST(TargetError, RefusesExactlyWhatGrpcCannotReach) {
  test_support::TempDir dir;
  grpc::CallbackGenericService generic, generic6;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.AddListeningPort("unix:" + dir.File("s.sock"), grpc::InsecureServerCredentials());
  builder.AddListeningPort("unix:" + dir.File("a,b.sock"), grpc::InsecureServerCredentials());
  // A server takes its unix path as written, '?' and '#' too.
  builder.AddListeningPort("unix:" + dir.File("q?.sock"), grpc::InsecureServerCredentials());
  builder.AddListeningPort("unix:" + dir.File("f#.sock"), grpc::InsecureServerCredentials());
  const std::string abstract = "dc-upload-target-" + std::to_string(getpid());
  builder.AddListeningPort("unix-abstract:" + abstract, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&generic);
  const auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_TRUE(std::filesystem::exists(dir.File("a,b.sock")));
  ASSERT_TRUE(std::filesystem::exists(dir.File("q?.sock")));
  ASSERT_TRUE(std::filesystem::exists(dir.File("f#.sock")));
  int port6 = 0;
  grpc::ServerBuilder builder6;
  builder6.AddListeningPort("[::1]:" + std::to_string(port), grpc::InsecureServerCredentials(),
                            &port6);
  builder6.RegisterCallbackGenericService(&generic6);
  const auto server6 = builder6.BuildAndStart();
  const bool has_v6 = server6 && port6 == port;
  const int dns_port = DeadUdpPort();
  ASSERT_NE(dns_port, 0);
  LoopbackDns answering;
  ASSERT_NE(answering.port(), 0);
  const std::map<std::string, std::string> values = {
      {"{p}", std::to_string(port)},
      {"{wrap}", std::to_string(port + 65536)},
      {"{dir}", dir.path().string()},
      {"{dns}", "dns://127.0.0.1:" + std::to_string(dns_port) + "/"},
      {"{long}", dir.File(std::string(110, 'x'))},
      {"{abstract}", abstract},
      {"{answering}", std::to_string(answering.port())},
  };

  const std::vector<TargetCase> cases = {
      // Reached.
      {"127.0.0.1:{p}"},
      {"[::1]:{p}"},
      {"dns:///127.0.0.1:{p}"},
      {"dns:127.0.0.1:{p}"},
      {"ipv4:127.0.0.1:{p}"},
      {"ipv4:127.0.0.1:{p},127.0.0.1:{p}"},
      {"ipv6:[::1]:{p}"},
      {"unix:{dir}/s.sock"},
      {"unix://{dir}/s.sock"},
      {"unix-abstract:{abstract}"},
      {"google-c2p:///127.0.0.1:{p}"},
      {"google-c2p-experimental:///127.0.0.1:{p}"},
      // gRPC reads the number at the start of a port and ignores the rest.
      {"127.0.0.1:+{p}"},
      {"127.0.0.1: {p}"},
      {"127.0.0.1:{p}abc"},
      {"127.0.0.1:{p}/"},
      {"127.0.0.1:{p}\r"},
      {"127.0.0.1:{p}#frag"},
      {"dns:///127.0.0.1%3A{p}"},
      {"ipv4:127.0.0.1:+{p}"},
      // Port 0, or a service name after an address (port 0 too).
      {"127.0.0.1:0"},
      {"ipv4:127.0.0.1:0"},
      {"127.0.0.1:http"},
      {"[::1]:https"},
      {"dns:///127.0.0.1:http"},
      // Another port than the one written.
      {"127.0.0.1:{wrap}", "{dns}127.0.0.1:{wrap}", true},
      {"127.0.0.1:{p}\n9", nullptr, true},
      {"127.0.0.1:-1", "{dns}127.0.0.1:-1"},
      // No host, or none gRPC can find.
      {":{p}"},
      {"dns:///:{p}"},
      {"[127.0.0.1]:{p}"},
      {" 127.0.0.1:{p}", "{dns} 127.0.0.1:{p}"},
      {"127.0.0.1 :{p}", "{dns}127.0.0.1 :{p}"},
      {"dns:////localhost:{p}", "{dns}/localhost:{p}"},
      // No port: gRPC would take 443.
      {"localhost:{p}:", "{dns}localhost:{p}:"},
      {"vsock:1:{p}", "{dns}vsock:1:{p}"},
      {"DNS:///127.0.0.1:{p}", "{dns}DNS:///127.0.0.1:{p}"},
      // No channel at all (gRPC's own verdict).
      {"ipv4:localhost:{p}"},
      {"ipv4:[::1]:{p}"},
      {"ipv4::{p}"},
      {"ipv6:127.0.0.1:{p}"},
      {"ipv4:127.0.0.1:{p},localhost:{p}"},
      {"ipv4:127.0.0.1:{wrap}"},
      {"dns:///127.0.0.1:{p}?"},
      {"unix://localhost{dir}/s.sock"},
      {"unix:{long}"},
      // Unix paths gRPC makes nothing of, or cuts at a comma.
      {"unix:"},
      {"unix-abstract:"},
      {"unix:{dir}/a,b.sock"},
      // gRPC ends a socket path at '?' or '#' (a URI's query or fragment
      // follows): it reaches another socket than written, or none. Written
      // as %3F and %23 they are part of the path.
      {"unix:{dir}/s.sock?x", nullptr, true},
      {"unix:{dir}/s.sock#y", nullptr, true},
      {"unix://{dir}/s.sock?x", nullptr, true},
      {"unix-abstract:{abstract}?x", nullptr, true},
      {"unix-abstract:{abstract}#y", nullptr, true},
      {"unix:{dir}/q?.sock"},
      {"unix:{dir}/f#.sock"},
      {"unix:{dir}/q%3F.sock"},
      {"unix:{dir}/f%23.sock"},
      // The system ends a socket path at a NUL; a server's abstract name
      // too, though gRPC dials it whole.
      {"unix:{dir}/s.sock%00x", nullptr, true},
      {"unix://{dir}/s.sock%00", nullptr, true},
      {"unix-abstract:{abstract}%00x"},
      // gRPC skips the empty elements of a list and tries every address in
      // turn: one usable is enough, unless one reaches another port.
      {"ipv4:,127.0.0.1:{p}"},
      {"ipv4:127.0.0.1:0,127.0.0.1:{p}"},
      {"ipv4:127.0.0.1:{p},,127.0.0.1:0"},
      {"ipv6:[::1]:0,[::1]:{p}"},
      {"ipv6:[::1]:0,/[::1]:{p}"},
      {"ipv4:,"},
      {"ipv4:127.0.0.1:0,,127.0.0.1:0"},
      {"ipv4:127.0.0.1:0,127.0.0.1:{p}\n9", nullptr, true},
      // A DNS server's port is read as any port: "{answering}@1" is the
      // answering server's port.
      {"dns://127.0.0.1:{answering}/upload.test:{p}"},
      {"dns://127.0.0.1:{answering}@1/upload.test:{p}", nullptr, true},
  };
  struct Outcome {
    std::string target, error;
    bool other_port, reached;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const auto& c : cases) {
    const std::string target = Filled(c.target, values);
    if (!has_v6 && target.find("::1") != std::string::npos) continue;
    const std::string dialed = c.dialed == nullptr ? target : Filled(c.dialed, values);
    const bool other_port = c.other_port;
    outcomes.push_back(std::async(std::launch::async, [target, dialed, other_port] {
      const std::string error = diag_event_upload::TargetError(target);
      // A refused target gets a short wait, enough for a loopback server.
      const bool long_wait = error.empty() || other_port;
      return Outcome{target, error, other_port, ChannelReaches(dialed, long_wait ? 20s : 1s)};
    }));
  }
  for (auto& outcome : outcomes) {
    const Outcome o = outcome.get();
    SCOPED_TRACE(dc_text::EscapeRecordText(o.target) + " refused as: " + o.error);
    if (o.other_port) {
      EXPECT_TRUE(o.reached);
      EXPECT_NE(o.error, "");
    } else {
      EXPECT_EQ(o.error.empty(), o.reached);
    }
  }
}

// The start-up line names why. Also targets no loopback test connects
// with: host names, ports 80 and 443, an xds configuration.
TEST(TargetError, SaysWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no address given (host:port expected)"},
      {"127.0.0.1", "no port given (host:port expected)"},
      {"vsock:2:8899", "no port given (host:port expected)"},
      {"127.0.0.1:99999", "port '99999' is not a number from 1 to 65535, http or https"},
      {"localhost:ftp", "port 'ftp' is not a number from 1 to 65535, http or https"},
      {"127.0.0.1:88\n99", "port '88\n99' is read by gRPC as 88"},
      {"127.0.0.1:http", "port 'http' after an address is port 0 to gRPC"},
      {" 127.0.0.1:8899", "host ' 127.0.0.1' is no host name or address"},
      {"[127.0.0.1]:8899", "'[127.0.0.1]:8899' is neither host:port nor [v6]:port"},
      {"dns://127.0.0.1/robot:8899", "DNS server '127.0.0.1' is not an address with a port"},
      {"ipv4:localhost:8899", "gRPC cannot make a channel for it"},
      {"unix:/run/a,b.sock", "gRPC cuts a socket path at its commas"},
      {"unix:", "no socket path given"},
      {"unix:/run/dc/only?x", "gRPC ends a socket path at '?' or '#' (write them as %3F and %23)"},
      {"unix:/run/dc/only#y", "gRPC ends a socket path at '?' or '#' (write them as %3F and %23)"},
      {"unix-abstract:name?x", "gRPC ends a socket path at '?' or '#' (write them as %3F and %23)"},
      {"unix:/run/dc/only%3Fx%23y", ""},
      {"unix:/run/dc/only%00.sock", "a socket path cannot hold a NUL (%00)"},
      {"unix-abstract:name%00x", "a socket path cannot hold a NUL (%00)"},
      {"unix:/run/dc/only%0.sock", ""},
      {"ipv4:,127.0.0.1:8899", ""},
      {"ipv4:127.0.0.1:0,127.0.0.1:8899", ""},
      {"ipv4:,", "no address given (host:port expected)"},
      {"ipv4:127.0.0.1:0,,127.0.0.1:0", "port '0' is not a number from 1 to 65535, http or https"},
      {"ipv4:127.0.0.1:8899,127.0.0.1:88\n99", "port '88\n99' is read by gRPC as 88"},
      {"dns://127.0.0.1:5@3/host:8899", "DNS server port '5@3' is read by gRPC as 5"},
      {"localhost:http", ""},
      {"robot.local:https", ""},
      {"dns://127.0.0.1:53/robot.local:8899", ""},
      {"dns://127.0.0.1/127.0.0.1:8899", ""},  // no lookup, no DNS server asked
      {"[fe80::1%eth0]:8899", ""},
      {"xds:///upload", ""},
  };
  for (const auto& [target, error] : cases) {
    EXPECT_EQ(diag_event_upload::TargetError(target), error) << target;
  }
}

}  // namespace
