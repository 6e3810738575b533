#include "diagnostic_center/upload_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "rclcpp/exceptions.hpp"

namespace diag_event_upload {

namespace {

constexpr const char* kNoPort = "no port given (host:port expected)";
constexpr const char* kNoAddress = "no address given (host:port expected)";

// A target split as gRPC's URI parser splits it: the scheme (letters,
// digits, '+', '-' and '.' after a letter), the authority after "//", and
// the path up to '?' or '#', both with their %XX escapes decoded.
struct TargetUri {
  std::string scheme;
  std::string authority;
  std::string path;
  bool query_or_fragment = false;  // a '?' or '#' ended the path
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as it is, as in gRPC.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ParseUri(std::string_view text, TargetUri* uri) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  uri->scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 1);
  uri->authority.clear();
  if (rest.compare(0, 2, "//") == 0) {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    uri->authority = PercentDecoded(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  uri->path = PercentDecoded(rest.substr(0, path_end));
  uri->query_or_fragment = path_end < rest.size();
  return true;
}

// The schemes gRPC 1.51 registers a resolver for (vsock is not one). gRPC
// reads a target of any other scheme, or of none, as "dns:///" + target.
bool RegisteredScheme(std::string_view scheme) {
  for (std::string_view known : {"dns", "ipv4", "ipv6", "unix", "unix-abstract", "xds",
                                 "google-c2p", "google-c2p-experimental"}) {
    if (scheme == known) return true;
  }
  return false;
}

// gRPC's split of "host:port", "[v6]:port" or a host alone; false where
// gRPC fails it (a bracket not closed or followed by other text, brackets
// around a host without a colon). A host with two colons or more is an
// IPv6 address without a port.
bool SplitHostPort(std::string_view name, std::string_view* host, std::string_view* port,
                   bool* has_port) {
  *has_port = false;
  *port = std::string_view();
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      *port = name.substr(close + 2);
      *has_port = true;
    }
    *host = name.substr(1, close - 1);
    return host->find(':') != std::string_view::npos;
  }
  const size_t colon = name.find(':');
  if (colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) {
    *host = name.substr(0, colon);
    *port = name.substr(colon + 1);
    *has_port = true;
  } else {
    *host = name;
  }
  return true;
}

bool IsAddressLiteral(std::string_view host) {
  in6_addr buf;
  const std::string v4(host);
  const std::string v6(host.substr(0, host.find('%')));  // a zone follows '%'
  return inet_pton(AF_INET, v4.c_str(), &buf) == 1 || inet_pton(AF_INET6, v6.c_str(), &buf) == 1;
}

// Blanks, a sign and digits: what C's atoi reads, as gRPC reads a port.
size_t NumberLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  return i == digits ? 0 : i;
}

// The value of a number NumberLength found, kept within +-1000000.
int64_t NumberValue(std::string_view number) {
  int64_t value = 0;
  for (char c : number) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      value = std::min<int64_t>(value * 10 + (c - '0'), 1000000);
  }
  return number.find('-') == std::string_view::npos ? value : -value;
}

// Digits after the number NumberLength found: gRPC reads another port
// than the one written ("88\n99" is 88).
bool DigitsAfterNumber(std::string_view port, size_t length) {
  return port.find_first_of("0123456789", length) != std::string_view::npos;
}

// A text from the parameter as a refusal names it: a long one by its start.
std::string Shortened(std::string_view text) {
  return rclcpp::detail::shown_text(std::string(text));
}

// Why gRPC cannot reach the port written in `port`. gRPC reads the number
// at its start and ignores the rest ("8899abc" is 8899), so digits in that
// rest mean another port than the one written ("88\n99" is 88). A number
// outside 1..65535 is folded into 16 bits (-1 is 65535, 74435 is 8899) or
// is port 0. Only after a host name does gRPC read "http" and "https" (as
// 80 and 443); after an address they are port 0, as any other word is.
// *another is set where gRPC reads another port than written, and still a
// port it can connect to.
std::string PortError(std::string_view port, bool after_name, bool* another = nullptr) {
  if (port.empty()) return kNoPort;
  if (port == "http" || port == "https") {
    if (after_name) return std::string();
    return "port '" + std::string(port) + "' after an address is port 0 to gRPC";
  }
  const std::string range = "' is not a number from 1 to 65535, http or https";
  const size_t length = NumberLength(port);
  if (length == 0) return "port '" + Shortened(port) + range;
  const int64_t value = NumberValue(port.substr(0, length));
  if (value < 1 || value > 65535) return "port '" + Shortened(port) + range;
  if (DigitsAfterNumber(port, length)) {
    if (another != nullptr) *another = true;
    return "port '" + Shortened(port) + "' is read by gRPC as " + std::to_string(value);
  }
  return std::string();
}

// A name that gRPC looks up (hosts file, then DNS) is found only when it
// is made of what host names are made of.
bool CanBeHostName(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Why gRPC cannot ask a DNS server named in the authority
// ("dns://127.0.0.1:53/host:port"): it must be an address with a port,
// whose number gRPC reads as any port's ("5@3" is 5). gRPC asks it only
// for host names.
std::string DnsServerError(std::string_view authority) {
  std::string_view host, port;
  bool has_port = false;
  size_t length = 0;
  int64_t value = 0;
  if (SplitHostPort(authority, &host, &port, &has_port) && has_port && IsAddressLiteral(host)) {
    length = NumberLength(port);
    value = NumberValue(port.substr(0, length));
  }
  if (length == 0 || value < 0 || value > 65535) {
    return "DNS server '" + Shortened(authority) + "' is not an address with a port";
  }
  if (DigitsAfterNumber(port, length)) {
    return "DNS server port '" + Shortened(port) + "' is read by gRPC as " + std::to_string(value);
  }
  return std::string();
}

// One "host:port" of the dns resolver (also behind google-c2p off Google
// Cloud).
std::string NameError(const TargetUri& uri) {
  std::string_view name = uri.path;
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  if (name.empty()) return kNoAddress;
  std::string_view host, port;
  bool has_port = false;
  if (!SplitHostPort(name, &host, &port, &has_port)) {
    return "'" + Shortened(std::string(name)) + "' is neither host:port nor [v6]:port";
  }
  if (host.empty()) return kNoAddress;
  if (!has_port || port.empty()) return kNoPort;
  const bool literal = IsAddressLiteral(host);
  if (!literal) {
    if (!CanBeHostName(host)) return "host '" + Shortened(host) + "' is no host name or address";
    if (!uri.authority.empty()) {
      std::string error = DnsServerError(uri.authority);
      if (!error.empty()) return error;
    }
  }
  return PortError(port, !literal);
}

// What gRPC makes a channel for but no connection reaches, or reaches at
// another port or path than the one written.
std::string ResolvedTargetError(const std::string& target) {
  TargetUri uri;
  if (!ParseUri(target, &uri) || !RegisteredScheme(uri.scheme)) {
    ParseUri("dns:///" + target, &uri);  // a URI, whatever the target holds
  }
  if (uri.scheme == "xds") return std::string();  // its configuration decides
  if (uri.scheme == "unix" || uri.scheme == "unix-abstract") {
    if (uri.path.empty()) return "no socket path given";
    if (uri.path.find(',') != std::string::npos) return "gRPC cuts a socket path at its commas";
    // A path ends at a NUL for the system (another socket), and a server's
    // abstract name too (none): %00 is the only escape gRPC decodes to one.
    if (uri.path.find('\0') != std::string::npos) return "a socket path cannot hold a NUL (%00)";
    if (uri.query_or_fragment) {
      return "gRPC ends a socket path at '?' or '#' (write them as %3F and %23)";
    }
    return std::string();
  }
  if (uri.scheme == "ipv4" || uri.scheme == "ipv6") {
    // gRPC has checked every address of the list already, but not the port
    // it reads from each. It skips empty elements and tries the others in
    // turn: one usable element is enough, unless another one would reach
    // another port than written.
    std::string_view rest = uri.path;
    std::string unusable;
    bool usable = false;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!element.empty() && element[0] == '/') element.remove_prefix(1);
      std::string_view host, port;
      bool has_port = false;
      if (element.empty() || !SplitHostPort(element, &host, &port, &has_port)) continue;
      bool another = false;
      std::string error = PortError(port, false, &another);
      if (another) return error;
      if (error.empty()) {
        usable = true;
      } else if (unusable.empty()) {
        unusable = std::move(error);
      }
    }
    if (usable) return std::string();
    return unusable.empty() ? kNoAddress : unusable;
  }
  return NameError(uri);
}

}  // namespace

std::string TargetError(const std::string& target) {
  if (target.empty()) return kNoAddress;
  {
    // gRPC's own verdict first: for a target it cannot make a channel for
    // it makes a lame one, failed before any connection attempt, where a
    // new channel is otherwise idle.
    const auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    if (channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return "gRPC cannot make a channel for it";
    }
  }
  return ResolvedTargetError(target);
}

}  // namespace diag_event_upload
