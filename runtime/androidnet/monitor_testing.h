// Test helpers for the monitor: connectivity reports written from their grammar, a logger that
// keeps its lines, and walking the loop on a fake clock.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/log/log.h"

namespace velmar::androidnet::testutil {

struct ReportNet {
  int id = 100;
  std::string iface = "wlan0";
  std::vector<std::string> dns = {"192.168.1.1", "8.8.8.8"};
  std::string transports = "WIFI";
  std::string nat64 = "";  // "64:ff9b::/96"
  bool private_dns = false;
};

// A report whose default network is n, with another network listed before it.
inline std::string Report(const ReportNet& n) {
  std::string dns;
  for (const std::string& d : n.dns) dns += (dns.empty() ? " /" : ",/") + d;
  std::string out = fmt::format(
      "NetworkProvider{{}}\n"
      "Active default network: {}\n"
      "\n"
      "Current Networks:\n"
      "  NetworkAgentInfo{{network{{7}}  handle{{1}}  ni{{MOBILE CONNECTED}}  "
      "lp{{{{InterfaceName: rmnet0 LinkAddresses: [ 10.1.1.1/30 ] DnsAddresses: [ /10.1.1.2 ] "
      "Domains: null MTU: 1500 Routes: [ 0.0.0.0/0 -> 10.1.1.2 rmnet0 ]}}}}  "
      "nc{{[ Transports: CELLULAR Capabilities: INTERNET]}}  Score{{20}}}}\n"
      "  NetworkAgentInfo{{network{{{}}}  handle{{2}}  ni{{WIFI CONNECTED}}  "
      "lp{{{{InterfaceName: {} LinkAddresses: [ 192.168.1.20/24 ] DnsAddresses: [{} ] "
      "Domains: null MTU: 0 {}UsePrivateDns: {} PrivateDnsServerName: null Routes: [ "
      "0.0.0.0/0 -> 192.168.1.1 {} ]}}}}  nc{{[ Transports: {} Capabilities: INTERNET]}}  "
      "Score{{60}}}}\n",
      n.id, n.id, n.iface, dns, n.nat64.empty() ? "" : "Nat64Prefix: " + n.nat64 + " ",
      n.private_dns ? "true" : "false", n.iface, n.transports);
  return out;
}

inline std::string NoDefaultReport() {
  return "Active default network: none\n\nCurrent Networks:\n";
}

inline log::Logger MemoryLogger(std::shared_ptr<log::MemorySink> sink) {
  log::Options o;
  o.level = log::Level::kDebug;
  o.err_out = nullptr;
  o.sink = std::move(sink);
  return log::Logger(o);
}

// A log line from its level on ("level=INFO msg=..."): the time in front varies.
inline std::string WithoutTime(const std::string& line) {
  const std::size_t at = line.find("level=");
  return at == std::string::npos ? line : line.substr(at);
}

// Blocks until some wait on clk is blocked and not yet due: the code under it has finished
// reacting to the last move of the clock. False when that did not happen within 10 s.
inline bool Settle(const clock::FakeClock& clk) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    std::optional<std::chrono::nanoseconds> u = clk.UntilNextWake();
    if (u && *u > std::chrono::nanoseconds::zero()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Blocks until the earliest blocked wait on clk is due in exactly d; false after 10 s without.
inline bool AwaitNextWake(const clock::FakeClock& clk, std::chrono::nanoseconds d) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (clk.UntilNextWake() == d) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace velmar::androidnet::testutil
