// The probe engine's per-result work: the safe message of a failure, its classification, the
// RTT statistics of a long stream, and the parse of one datagram's receive stamp.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "probe/core/failure.h"
#include "probe/core/message.h"
#include "probe/core/stats.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar {
namespace {

// A socket error of about 200 bytes, as a dial through a bound local address gives.
Error SocketError() {
  const Error cause = errors::Errorf(
      "connect: connection refused (while reaching the measurement target over the {} path of "
      "this node)",
      "primary");
  return net::OpFailed({.op = "dial",
                        .net = "tcp4",
                        .source = "192.0.2.10:40000",
                        .addr = "198.51.100.53:443",
                        .err = errors::Errorf("httpprobe: attempt 1 of 3: {}", cause)});
}

void BM_SafeMessageSocketError(benchmark::State& state) {
  const Error err = core::InConnect(SocketError());
  benchmark::DoNotOptimize(err.Message().size());
  for (auto _ : state) benchmark::DoNotOptimize(core::SafeMessage(err));
  // The label carries the measured length, so an edit to the texts in SocketError shows up beside
  // the timing.
  state.SetLabel(std::to_string(err.Message().size()) + " bytes");
}
BENCHMARK(BM_SafeMessageSocketError);

// A resolver's text dense with address pairs, of state.range(0) bytes.
void BM_SafeMessageDenseText(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    text += "10.1.2.3:40000->192.0.2.1:53 [2001:db8::1]:5353->[2001:db8::53]:53 ";
  }
  text.resize(static_cast<std::size_t>(state.range(0)));
  const Error err = net::LookupFailed({.err = text, .name = "x.example", .server = "192.0.2.1:53"});
  for (auto _ : state) benchmark::DoNotOptimize(core::SafeMessage(err));
  // Counts the bytes of the err text alone, without name and server. Over the 16-fold range of
  // sizes, a steady rate means linear cost, and a falling one means cost that grows faster than
  // the text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SafeMessageDenseText)->Arg(4096)->Arg(16384)->Arg(65536);

void BM_ExplainFourWrapsDeep(benchmark::State& state) {
  // The ECONNRESET cause lies under four layers, from the inside out: OpFailed, the h1 text, the
  // httpprobe text and InPhase.
  const Error err = core::InPhase(
      core::kPhaseHTTP,
      errors::Errorf("httpprobe: {}",
                     errors::Errorf("h1: read head: {}",
                                    net::OpFailed({.op = "read",
                                                   .net = "tcp",
                                                   .addr = "198.51.100.53:443",
                                                   .err = net::Errno("read", ECONNRESET)}))));
  const ctx::Context c = ctx::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::Explain(c, err, proto::kCodeHTTPFailed));
  }
}
BENCHMARK(BM_ExplainFourWrapsDeep);

void BM_Stats1800(benchmark::State& state) {
  std::vector<double> samples(1800);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Indexes 0, 97 and so on to 1746 give 19 entries of -1; the rest cycle through 13 values from
    // 10.0 to 13.0, so the input has many duplicates and is not sorted.
    samples[i] = i % 97 == 0 ? -1 : 10.0 + static_cast<double>(i % 13) * 0.25;
  }
  for (auto _ : state) benchmark::DoNotOptimize(core::Stats(samples, false));
}
BENCHMARK(BM_Stats1800);

// 80 bytes: an overflow counter, then the 64-bit stamp, then a 16-byte other message.
void BM_ParseControl80(benchmark::State& state) {
  std::vector<std::uint8_t> buf;
  // Appends one control message in the kernel's layout. CMSG_LEN leaves out the tail padding and
  // CMSG_SPACE includes it, which keeps the next header aligned: the 4-byte counter has length 20
  // but takes 24 bytes on a 64-bit build. The resize zeroes the padding and may move the buffer,
  // so data() is read after it.
  auto add = [&buf](int level, int type, const void* data, std::size_t n) {
    const std::size_t at = buf.size();
    buf.resize(at + CMSG_SPACE(n));
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(n);
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(buf.data() + at, &h, sizeof h);
    std::memcpy(buf.data() + at + CMSG_LEN(0), data, n);
  };
  const std::uint32_t drops = 0;
  const std::int64_t stamp[2] = {1'800'000'000, 123};
  const std::uint64_t other[2] = {};
  add(SOL_SOCKET, SO_RXQ_OVFL, &drops, sizeof drops);
  // The stamp is seconds, then nanoseconds, 64 bits each. It follows the counter, so a scan from
  // the front passes another message first.
  add(SOL_SOCKET, SO_TIMESTAMPNS_NEW, stamp, sizeof stamp);
  add(IPPROTO_IP, 8, other, 8);
  state.SetLabel(std::to_string(buf.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(rxstamp::Parse(buf, 0));
}
BENCHMARK(BM_ParseControl80);

}  // namespace
}  // namespace velmar

// Defines main, so it must stay outside the namespaces.
BENCHMARK_MAIN();
