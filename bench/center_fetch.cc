// Bootstrap fetches from the fake center over loopback: HTTP/1.1 and HTTP/2, a new connection for
// every request or one kept connection. BM_Bootstrap gives the requests per second of the center
// client's whole path (request, body within its limit, decoding, validation); BM_Phases splits
// the same request into its traced phases. After the benchmarks one table compares the traced
// new-connection figures with curl's -w timings on the same URL.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "runtime/centerapi/centerapi.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace velmar;
using Clock = std::chrono::steady_clock;

// The path stands apart from the query because the center's handler is registered under the path
// alone, while FetchURL joins the two for the traced and curl requests. The query carries the same
// four values that BM_Bootstrap passes to the client as arguments.
constexpr std::string_view kPath = "/api/agent/bootstrap";
constexpr std::string_view kQuery = "?arch=amd64&channel=stable&platform=linux&version=1.2.3";

// A bootstrap of a realistic size: eight gateways with IP-direct addresses and pins.
std::string BootstrapBody() {
  std::string gws;
  for (int i = 0; i < 8; ++i) {
    gws += fmt::format(R"({}{{"id":"gw-{}","url":"wss://gw-{}.example.net/v1/ws","region":"eu-{}",)"
                       R"("addrs":["203.0.113.{}:443","[2001:db8::{}]:443"],)"
                       R"("cert_pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})",
                       i ? "," : "", i, i, i, i + 1, i + 1);
  }
  return fmt::format(R"({{"gateways":[{}],"fallback_url":"wss://fallback.example.net/v1/ws",)"
                     R"("min_agent_version":"1.0.0"}})",
                     gws);
}

// Starts the server on the first call and hands the same one to every later caller, so all
// benchmarks and the curl table fetch the same body. A failed start aborts the process, as nothing
// here can be measured without it.
fakecenter::Server& Center() {
  static std::unique_ptr<fakecenter::Server> server = [] {
    Result<std::unique_ptr<fakecenter::Server>> s = fakecenter::Server::Start();
    if (!s) {
      std::fprintf(stderr, "fake center: %s\n", s.error().Message().c_str());
      std::abort();
    }
    (*s)->Handle(std::string(kPath), fakecenter::Reply{.body = BootstrapBody()});
    return *std::move(s);
  }();
  return *server;
}

http::Options Options(bool h2, bool reuse) {
  http::Options o;
  o.tls.roots = Center().Roots();
  o.http2 = h2;
  o.keep_alive = reuse;
  o.timeout = std::chrono::seconds(10);
  return o;
}

std::string Label(bool h2, bool reuse) {
  return fmt::format("{} {}", h2 ? "HTTP/2" : "HTTP/1.1", reuse ? "reused" : "new connection");
}

// The URL, client and options are made before the loop, so the timing leaves them out. With reuse
// the one client spans the iterations, and only a request that finds no kept connection pays for a
// handshake.
void BM_Bootstrap(benchmark::State& state) {
  bool h2 = state.range(0) != 0;
  bool reuse = state.range(1) != 0;
  std::string base = Center().URL("");
  centerapi::Client cl{.base_url = base,
                       .http = http::Client(Options(h2, reuse)),
                       .user_agent = centerapi::UserAgent("1.2.3", "linux", "amd64"),
                       .log = std::nullopt};
  for (auto _ : state) {
    Result<proto::Bootstrap> b = cl.Bootstrap(ctx::Context(), "linux", "amd64", "1.2.3", "stable");
    if (!b) {
      state.SkipWithError(b.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(b->gateways.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(Label(h2, reuse));
}
// Runs the four pairs of protocol and reuse. Real time is used because a fetch is largely waiting,
// which the CPU time of the calling thread would not show; the items per second are thus requests
// per second of wall time.
BENCHMARK(BM_Bootstrap)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"h2", "reuse"})->UseRealTime();

// The moments of one traced request, in microseconds from its start; -1 for a step that did not
// happen (no connect or handshake on a kept connection).
struct Moments {
  double connect = -1;     // TCP connected
  double tls = -1;         // handshake done
  double got_conn = -1;    // connection in hand
  double wrote = -1;       // request written
  double first_byte = -1;  // first answer byte
  double total = -1;       // body read to its end
};

// Runs one GET and stamps each step against a single start, so the moments are cumulative, as
// curl's are. The clock starts before the request is built, so that work falls into the first
// phase. A hook that never fires leaves its -1, and a failure in building, sending or reading
// returns the error without any moments.
Result<Moments> Traced(const http::Client& client, const std::string& url) {
  Clock::time_point start = Clock::now();
  auto since = [start] {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  Moments m;
  auto trace = std::make_shared<http::Trace>();
  trace->connect_done = [&](std::string_view, std::string_view, const Error&) {
    m.connect = since();
  };
  trace->tls_done = [&](const tls::ConnState*, const Error&) { m.tls = since(); };
  trace->got_conn = [&](const http::ConnInfo&) { m.got_conn = since(); };
  trace->wrote_request = [&] { m.wrote = since(); };
  trace->first_byte = [&] { m.first_byte = since(); };
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) return Fail(req.error());
  req->headers.Set("User-Agent", centerapi::UserAgent("1.2.3", "linux", "amd64"));
  req->trace = trace;
  Result<http::Response> resp = client.Do(ctx::Context(), *std::move(req));
  if (!resp) return Fail(resp.error());
  Result<std::string> body = resp->body.ReadAll();
  if (!body) return Fail(body.error());
  m.total = since();
  return m;
}

std::string FetchURL() { return Center().URL(std::string(kPath) + std::string(kQuery)); }

// Turns the cumulative moments into durations of successive phases and reports their means over
// the iterations.
void BM_Phases(benchmark::State& state) {
  bool h2 = state.range(0) != 0;
  bool reuse = state.range(1) != 0;
  http::Client client(Options(h2, reuse));
  std::string url = FetchURL();
  // Here the fields hold summed durations, not moments, and must start at 0 rather than at the
  // default -1.
  Moments sum{0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    Result<Moments> m = Traced(client, url);
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      break;
    }
    // On a kept connection both moments are -1 and become 0, so the whole wait for a connection
    // lands in conn_us. On a new one with connect 100, tls 900 and got_conn 910, the phases are
    // 100, 800 and 10. The six phases of a request add up to its total.
    double connect = std::max(m->connect, 0.0);
    double tls = std::max(m->tls, connect);
    sum.connect += connect;
    sum.tls += tls - connect;
    sum.got_conn += m->got_conn - tls;
    sum.wrote += m->wrote - m->got_conn;
    sum.first_byte += m->first_byte - m->wrote;
    sum.total += m->total - m->first_byte;
  }
  auto avg = [&](double v) {
    return benchmark::Counter(v / static_cast<double>(state.iterations()));
  };
  state.counters["connect_us"] = avg(sum.connect);
  state.counters["tls_us"] = avg(sum.tls);
  state.counters["conn_us"] = avg(sum.got_conn);
  state.counters["write_us"] = avg(sum.wrote);
  state.counters["wait_us"] = avg(sum.first_byte);
  state.counters["body_us"] = avg(sum.total);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(Label(h2, reuse));
}
BENCHMARK(BM_Phases)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"h2", "reuse"})->UseRealTime();

// The four cumulative times of curl's -w, in milliseconds.
using Row = std::array<double, 4>;

// Takes the median of each column by itself, so the resulting row need not match any single
// request. With 25 rows it picks index 12 of the sorted order. The rows must not be empty;
// CompareWithCurl checks that first.
Row Median(std::vector<Row> rows) {
  Row out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::vector<double> col;
    for (const Row& r : rows) col.push_back(r[i]);
    std::nth_element(col.begin(), col.begin() + static_cast<long>(col.size() / 2), col.end());
    out[i] = col[col.size() / 2];
  }
  return out;
}

// Each call starts a new curl process, so no connection carries over. The body goes to /dev/null,
// leaving only the four times on the pipe, and the quotes keep the shell from splitting the URL at
// its ampersands.
std::optional<Row> CurlOnce(const std::string& ca_path, const std::string& url, bool h2) {
  std::string cmd = fmt::format(
      "curl -s -o /dev/null --cacert '{}' {} -H 'User-Agent: {}' "
      "-w '%{{time_connect}} %{{time_appconnect}} %{{time_starttransfer}} %{{time_total}}' '{}'",
      ca_path, h2 ? "--http2" : "--http1.1", centerapi::UserAgent("1.2.3", "linux", "amd64"), url);
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  Row r{};
  int n = std::fscanf(p, "%lf %lf %lf %lf", &r[0], &r[1], &r[2], &r[3]);
  // pclose stands first so that the child is reaped even when the times could not be parsed. A
  // non-zero exit status also discards the row.
  if (pclose(p) != 0 || n != 4) return std::nullopt;
  // curl prints seconds.
  for (double& v : r) v *= 1000;
  return r;
}

// Both sides with a new connection per request, medians of kRuns requests.
void CompareWithCurl() {
  constexpr int kRuns = 25;
  tempdir::TempDir dir;
  // curl takes its CA from a file, so the certificate is written to a directory that lives until
  // the comparison ends.
  Result<std::string> ca_path = dir.Write("ca.pem", Center().CA().Certificate().PEM());
  if (!ca_path) return;
  std::string url = FetchURL();
  std::printf("\nnew connection per request, ms from the start, median of %d\n", kRuns);
  std::printf("%-16s %10s %12s %15s %10s\n", "", "connect", "appconnect", "starttransfer", "total");
  for (bool h2 : {false, true}) {
    std::vector<Row> curl_rows, own_rows;
    http::Client client(Options(h2, false));
    // The two sides alternate request by request, so that a change in the machine's load touches
    // both. Failed requests are dropped, so a median may rest on fewer than kRuns rows.
    for (int i = 0; i < kRuns; ++i) {
      if (std::optional<Row> r = CurlOnce(*ca_path, url, h2)) curl_rows.push_back(*r);
      if (Result<Moments> m = Traced(client, url)) {
        // Microseconds become milliseconds. Only the four moments with a counterpart in curl's row
        // are kept; got_conn and wrote have none.
        own_rows.push_back(
            Row{m->connect / 1000, m->tls / 1000, m->first_byte / 1000, m->total / 1000});
      }
    }
    const char* proto = h2 ? "HTTP/2" : "HTTP/1.1";
    for (auto [who, rows] : {std::pair{"curl", &curl_rows}, std::pair{"velmar", &own_rows}}) {
      std::string name = fmt::format("{} {}", who, proto);
      if (rows->empty()) {
        std::printf("%-16s (no figures: is curl installed?)\n", name.c_str());
        continue;
      }
      Row m = Median(*rows);
      std::printf("%-16s %10.3f %12.3f %15.3f %10.3f\n", name.c_str(), m[0], m[1], m[2], m[3]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks have finished, so the curl processes do not disturb their figures.
  CompareWithCurl();
  return 0;
}
