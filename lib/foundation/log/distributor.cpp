/*
 * Fans each log message out to the connected channels under one lock, after the calling thread's
 * tally has had its say on errors.
 */
#include "foundation/log/distributor.h"

#include <algorithm>

#include "foundation/log/tally.h"

namespace Torvex::Log {

namespace {

// Built first; its empty destructor leaves the distributor alive for good.
union LoggerStorage {
  LoggerStorage() : distributor() {}
  ~LoggerStorage() {}
  Distributor distributor;
};

// 101 is the earliest priority open to programs; objects without a priority are built later.
LoggerStorage logger_storage __attribute__((init_priority(101)));

}  // namespace

Distributor& logger = logger_storage.distributor;

void Distributor::log(Message& message) {
  if (message.level == ERROR) {
    Tally* tally = Tally::current();
    if (tally && !tally->admit(message.text)) return;
  }
  // Taken after the tally check, so a refused line never waits for the channels.
  MT::Mutex::Lock guard(mutex);
  for (Channel* channel : channels) channel->log(message);
}

void Distributor::connect(Channel* channel) {
  MT::Mutex::Lock guard(mutex);
  channels.push_back(channel);
}

void Distributor::disconnect(Channel* channel) {
  MT::Mutex::Lock guard(mutex);
  channels.erase(std::remove(channels.begin(), channels.end(), channel), channels.end());
}

}  // namespace Torvex::Log
