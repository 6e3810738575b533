#ifndef DIAGNOSTIC_CENTER_UPLOAD_TARGET_H_
#define DIAGNOSTIC_CENTER_UPLOAD_TARGET_H_

#include <string>

// The rule for the upload address ("diag_event_upload_addr"): a target is
// refused only when gRPC 1.51 can never connect with it, or connects at
// another port or path than the one written; everything gRPC reaches as
// written is accepted, however odd its spelling. A target refused this way
// would fail every upload silently for the life of the process.
//
// The gRPC behaviour it follows: for a target it can make nothing of,
// gRPC makes a lame channel, failed before any connection attempt; that
// verdict is asked first. Otherwise gRPC reads the target as a URI
// (scheme, "//" authority, path up to a '?' query or '#' fragment, %XX
// decoded); a target that is no URI or whose scheme has no registered
// resolver is read as "dns:///" + target. A port is read as C's atoi
// reads it: the number at its start, the rest ignored, folded into 16
// bits; "http" and "https" are ports only after a host name. An
// ipv4:/ipv6: list skips empty elements and tries every address in turn;
// a unix path is cut into a list at its commas. A DNS server in the
// authority is asked only for host names, at its port read as any port.

namespace diag_event_upload {

// Why gRPC 1.51 cannot reach a server through a target, or would reach
// another port than the one written; empty for a target it can. A target
// gRPC cannot make a channel for is refused on gRPC's own verdict (its
// channel is lame). Of the others, refused: no address or no port (gRPC
// would take 443); a port whose number gRPC reads otherwise (0, outside
// 1..65535, which it folds into 16 bits, a word: only after a host name
// are "http" and "https" ports, digits after the number it reads: "88\n99"
// is 88); a host that is neither an address nor made of what host names are
// made of; a DNS server in the authority that is not an address with a
// port, or whose port gRPC reads as another number ("5@3" is 5); an
// ipv4:/ipv6: list without a usable element (empty ones are skipped) or
// with one whose port gRPC reads as another number; a unix path that is
// empty, holds a comma (gRPC cuts it there) or holds '?' or '#' (gRPC ends
// it there; %3F and %23 are part of it). A target whose scheme gRPC does
// not register ("vsock:", "DNS:") is read as gRPC reads it, as "dns:///"
// and the whole target. Makes a channel to ask gRPC, which contacts nobody.
std::string TargetError(const std::string& target);

}  // namespace diag_event_upload

#endif  // DIAGNOSTIC_CENTER_UPLOAD_TARGET_H_
