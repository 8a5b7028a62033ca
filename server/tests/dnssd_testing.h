// Helpers of the DNS-SD tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "server/dnssd/dnssd_browse.h"

// A port no service of the test machine announces.
constexpr uint16_t kTestPort = 47123;
// A stopped operation ends well within this (its socket wait is 1000 ms long).
constexpr int64_t kStopBoundMs = 200;

// A fixed server id with digits and letters in every group.
QZUuid TestServerId();
std::string ToUtf8(const QZString& text);
std::string ToUpperHex(const QZUuid& id);
// Polls the condition every 20 ms for at most ms; true as soon as it holds.
bool WaitUntil(const std::function<bool()>& condition, int64_t ms = 15000);
// The browse reply with that service name, or null.
QZRefPtr<DnsSdBrowseReply> FindBrowsed(const DnsSdBrowseOperation& browse, const QZString& name);
// Threads of this process.
int CountThreads();
