// gRPC's own log lines through the console buffer.
#ifndef DIAGNOSTIC_CENTER_GRPC_LOG_H_
#define DIAGNOSTIC_CENTER_GRPC_LOG_H_

#include <grpc/support/log.h>

namespace diagnostic_center {

// Puts one line gRPC logged into the console buffer as a line of logger
// "grpc" with gRPC's severity, escaped, without waiting for the console. A
// program that filters gRPC's lines calls it from its own log function.
void LogGrpcLine(gpr_log_func_args* args);

// Makes LogGrpcLine gRPC's log function, so that a console that takes
// nothing holds up no gRPC thread (gRPC's own function writes to stderr
// while the thread may hold a lock a call needs). Before the first channel
// or server.
void RouteGrpcLog();

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_GRPC_LOG_H_
