// The service's own observers of a finished chat (chat_observer.h): the
// routing log, the metrics, the access key's usage and holds, and the
// history. Each does nothing for what it does not keep.
#pragma once

#include <memory>

#include "chat/chat_observer.h"
#include "observe/gateway_logs.h"

namespace qz::gateway {

class GatewayMetrics;
class HistoryLog;
class KeyUsage;

std::unique_ptr<ChatObserver> routing_log_recorder(GatewayLoggers logs);
std::unique_ptr<ChatObserver> metrics_recorder(GatewayMetrics& metrics);
std::unique_ptr<ChatObserver> key_usage_recorder(KeyUsage& usage);
std::unique_ptr<ChatObserver> history_recorder(HistoryLog& history);

}  // namespace qz::gateway
