// The client against servers we did not write (nginx, nghttpd), so that our client and our fake
// center cannot agree on a mistake.
#include "testing/peers/peers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "testing/certs/certs.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::http {
namespace {

using namespace std::chrono_literals;

// Makes n capital letters whose order shows lost or moved bytes. The letter jumps by 13 with each
// byte and by one more after every 509, so bytes 0, 1 and 2 are A, N, A, while bytes 509 and 510
// are O and B. The text repeats only after 6617 bytes.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 13 + i / 509) % 26);
  return s;
}

// A file that cannot be opened reads as an empty string, so a failure message can quote a log that
// was never written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A document root with one large file, a certificate for 127.0.0.1 from a fresh CA, and roots
// that trust it.
struct Site {
  tempdir::TempDir dir;
  std::string www;
  // 1572869 bytes: 48 windows of 32768 bytes and 5 more, so the last piece of a transfer is a
  // short one.
  std::string file = Pattern(1536 * 1024 + 5);
  std::string cert_path;
  std::string key_path;
  tls::Roots roots;

  // Fills the site in order of need: the served file, a CA, a leaf certificate issued by it, the
  // two PEM files and last the roots. A set Error means failure. It must succeed before a
  // fixture's Opts is called, because Opts copies roots.
  Error Make() {
    if (dir.Path().empty()) return errors::New("test: no temporary directory");
    www = dir.Path() + "/www";
    ::mkdir(www.c_str(), 0755);
    {
      // The inner block destroys the stream at its end, which flushes the file to disk before any
      // server is started on it.
      std::ofstream out(www + "/file.bin", std::ios::binary);
      out << file;
    }
    Result<testcerts::CA> ca = testcerts::CA::New("Velmar Peer Test CA");
    if (!ca) return ca.error();
    Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
    if (!leaf) return leaf.error();
    Result<std::string> cert = dir.Write("cert.pem", leaf->ChainPEM());
    Result<std::string> key = dir.Write("key.pem", leaf->key.PrivatePEM());
    if (!cert || !key) return errors::New("test: cannot write the certificate");
    cert_path = *cert;
    key_path = *key;
    return roots.AddPEM(ca->Certificate().PEM());
  }
};

// GETs url and gives the whole body; any status but 200 is an error. proto may be null, and is
// written only after the status check, so it stays as it was when the request fails. url must be
// one that NewRequest accepts, since its result is dereferenced at once.
Result<std::string> Fetch(const Client& client, const std::string& url,
                          std::string* proto = nullptr) {
  Result<Response> r = client.Do(ctx::Background(), *NewRequest("GET", url));
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(errors::Errorf("test: status {}", r->status));
  if (proto) *proto = r->proto;
  return r->body.ReadAll();
}

class NginxTest : public ::testing::Test {
 protected:
  static constexpr const char* kNginx = "/usr/sbin/nginx";

  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can rely
    // on a started server.
    if (!testpeers::Executable(kNginx)) GTEST_SKIP() << "nginx is not installed";
    ASSERT_FALSE(site_.Make());
    // One port for each kind of listener in the configuration: TLS with http2, clear text with
    // http2, and clear text without it.
    tls_port_ = testpeers::FreePort();
    h2c_port_ = testpeers::FreePort();
    plain_port_ = testpeers::FreePort();
    const std::string& d = site_.dir.Path();
    std::string echo_module = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
    // nginx refuses to start on a module it cannot load or a directive it does not know. The
    // load_module line and the echo locations therefore go in together, or not at all.
    have_echo_ = ::access(echo_module.c_str(), R_OK) == 0;
    // Doubled braces come out of fmt as single ones. The echo argument has single braces because
    // fmt does not scan inserted text again. With daemon and master_process off, nginx stays in
    // the one process that was started, and the pid, log and temporary paths lie in the test's own
    // directory, so no system directory has to be writable.
    std::string conf = fmt::format(
        R"(daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
{load}
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{tls} ssl http2;
    listen 127.0.0.1:{h2c} http2;
    listen 127.0.0.1:{plain};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {www};
    location = /moved {{ return 302 /file.bin; }}
    {echo}
  }}
}}
)",
        fmt::arg("d", d), fmt::arg("tls", tls_port_), fmt::arg("h2c", h2c_port_),
        fmt::arg("plain", plain_port_), fmt::arg("cert", site_.cert_path),
        fmt::arg("key", site_.key_path), fmt::arg("www", site_.www),
        fmt::arg("load", have_echo_ ? "load_module " + echo_module + ";" : ""),
        fmt::arg("echo", have_echo_
                             ? "location = /chunked { echo_duplicate 1000 \"0123456789\"; }\n"
                               "    location = /echo { echo_read_request_body; "
                               "echo_request_body; }"
                             : ""));
    Result<std::string> conf_path = site_.dir.Write("nginx.conf", conf);
    ASSERT_TRUE(conf_path);
    // -e names the error log for what nginx reports before it has read the configuration; it is
    // the same file as the one the configuration names.
    Result<testpeers::Peer> nginx =
        testpeers::StartListening({kNginx, "-p", d, "-e", d + "/error.log", "-c", *conf_path},
                                  d + "/stderr.log", {tls_port_, h2c_port_, plain_port_});
    // A bad configuration shows up only in the logs, so both are added to the failure message.
    ASSERT_TRUE(nginx) << nginx.error().Message() << "\n"
                       << ReadFile(d + "/stderr.log") << ReadFile(d + "/error.log");
    nginx_ = std::move(*nginx);
  }

  // Runs after a skipped SetUp too; resetting an empty optional does nothing.
  void TearDown() override { nginx_.reset(); }

  Options Opts() const {
    Options o;
    o.tls.roots = site_.roots;
    o.timeout = 30s;
    return o;
  }

  Site site_;
  // Empty until SetUp has started the server. Declared after site_, so it is destroyed while the
  // site's files still exist.
  std::optional<testpeers::Peer> nginx_;
  bool have_echo_ = false;
  std::uint16_t tls_port_ = 0, h2c_port_ = 0, plain_port_ = 0;
};

// Every case gets a Client of its own, so no connection is left over from the case before: the
// first request has to dial and the second has to reuse.
TEST_F(NginxTest, StaticFileOverEveryProtocol) {
  struct Case {
    std::string name;
    std::string scheme;
    std::uint16_t port;
    bool http1;
    bool http2;
    bool h2c;
    std::string proto;
  };
  // The first two cases share a port, so the client's options alone decide the protocol. The last
  // one allows http2 and still expects HTTP/1.1: in clear text, HTTP/2 is used only when
  // unencrypted_http2 is set.
  const Case cases[] = {
      {"HTTP/2 over TLS", "https", tls_port_, true, true, false, "HTTP/2"},
      {"HTTP/1.1 over TLS", "https", tls_port_, true, false, false, "HTTP/1.1"},
      {"HTTP/2 by prior knowledge", "http", h2c_port_, false, false, true, "HTTP/2"},
      {"HTTP/1.1 in the clear", "http", plain_port_, true, true, false, "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    o.http1 = c.http1;
    o.http2 = c.http2;
    o.unencrypted_http2 = c.h2c;
    // Windows far below the file's size: the transfer lives on our window updates.
    o.h2_stream_window = 32768;
    // HTTP/2 starts each connection with a window of 65535 bytes. The file fills it 24 times, with
    // 29 bytes left over.
    o.h2_connection_window = 65535;
    Client client(o);
    std::string base = fmt::format("{}://127.0.0.1:{}", c.scheme, c.port);
    std::vector<bool> reused;
    auto trace = std::make_shared<Trace>();
    // The callback holds a reference to reused, which outlives the requests that carry the trace.
    // The later HEAD, 404 and redirect requests carry none, so reused ends with two entries.
    trace->got_conn = [&](const ConnInfo& i) { reused.push_back(i.reused); };
    for (int i = 0; i < 2; ++i) {
      Request req = *NewRequest("GET", base + "/file.bin");
      req.trace = trace;
      Result<Response> r = client.Do(ctx::Background(), req);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->proto, c.proto);
      EXPECT_EQ(r->tls_verified, c.scheme == "https");
      // Over HTTP/1.1 a connection can take the next request only after the body has been read to
      // its end, so the reuse checked below depends on this read.
      Result<std::string> body = r->body.ReadAll();
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_EQ(body->size(), site_.file.size());
      // Compared as a bool, so a mismatch does not print two texts of 1.5 MB.
      EXPECT_TRUE(*body == site_.file);
    }
    EXPECT_EQ(reused, (std::vector<bool>{false, true}));

    Result<Response> head = client.Do(ctx::Background(), *NewRequest("HEAD", base + "/file.bin"));
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(site_.file.size()));
    // An answer to HEAD gives the file's length but has no body, so the client must not wait for
    // one. A read error would become "x" and fail the check.
    EXPECT_EQ(head->body.ReadAll().value_or("x"), "");

    // A 404 is an answer, not an error: Do succeeds and the status tells.
    Result<Response> missing = client.Do(ctx::Background(), *NewRequest("GET", base + "/none"));
    ASSERT_TRUE(missing) << missing.error().Message();
    EXPECT_EQ(missing->status, 404);
    ASSERT_TRUE(missing->body.ReadAll());

    // Do follows the 302 itself: the status and final_url are those of the last answer.
    Result<Response> moved = client.Do(ctx::Background(), *NewRequest("GET", base + "/moved"));
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->final_url, base + "/file.bin");
    ASSERT_TRUE(moved->body.ReadAll());
  }
}

TEST_F(NginxTest, ChunkedAnswersAndEchoedUploads) {
  if (!have_echo_) GTEST_SKIP() << "nginx's echo module is not installed";
  struct Case {
    std::string name;
    std::string base;
    bool http2;
  };
  const Case cases[] = {
      {"HTTP/1.1 over TLS", fmt::format("https://127.0.0.1:{}", tls_port_), false},
      {"HTTP/2 over TLS", fmt::format("https://127.0.0.1:{}", tls_port_), true},
      {"HTTP/1.1 in the clear", fmt::format("http://127.0.0.1:{}", plain_port_), false},
  };
  // 307200 bytes, more than the 65535 that HTTP/2 lets a sender have in flight by default.
  std::string upload = Pattern(300 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    o.http2 = c.http2;
    Client client(o);
    Result<Response> r = client.Do(ctx::Background(), *NewRequest("GET", c.base + "/chunked"));
    ASSERT_TRUE(r) << r.error().Message();
    // HTTP/2 has no Transfer-Encoding; its frames mark where the body ends.
    if (!c.http2) {
      EXPECT_EQ(r->headers.Get("Transfer-Encoding"), "chunked");
    }
    Result<std::string> body = r->body.ReadAll();
    ASSERT_TRUE(body) << body.error().Message();
    // 1000 copies of a 10-byte text. The 12 bytes compared next run into the second copy, so they
    // also check the seam.
    EXPECT_EQ(body->size(), 10000u);
    EXPECT_EQ(body->substr(0, 12), "012345678901");

    r = client.Do(ctx::Background(), *NewRequest("POST", c.base + "/echo", upload));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    body = r->body.ReadAll();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_TRUE(*body == upload) << body->size();
  }
}

class NghttpdTest : public ::testing::Test {
 protected:
  static constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

  void SetUp() override {
    if (!testpeers::Executable(kNghttpd)) GTEST_SKIP() << "nghttpd is not installed";
    ASSERT_FALSE(site_.Make());
  }

  // Starts the server with its arguments in the order nghttpd wants: options, port, then key and
  // certificate, which are left out without TLS. It can fail fatally, which only returns from this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Run(bool tls, std::vector<std::string> extra) {
    port_ = testpeers::FreePort();
    std::vector<std::string> argv = {kNghttpd, "-a", "127.0.0.1", "-d", site_.www};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!tls) argv.push_back("--no-tls");
    argv.push_back(std::to_string(port_));
    if (tls) {
      argv.push_back(site_.key_path);
      argv.push_back(site_.cert_path);
    }
    std::string log = site_.dir.Path() + "/nghttpd.log";
    Result<testpeers::Peer> server = testpeers::StartListening(argv, log, {port_});
    ASSERT_TRUE(server) << server.error().Message() << "\n" << ReadFile(log);
    server_ = std::move(*server);
  }

  // With http1 off, the client has only HTTP/2 to use, over TLS and in clear text alike. The file
  // is 96 stream windows of 16384 bytes and 5 bytes more.
  Options Opts() const {
    Options o;
    o.tls.roots = site_.roots;
    o.timeout = 30s;
    o.http1 = false;
    o.unencrypted_http2 = true;
    o.h2_stream_window = 16384;
    o.h2_connection_window = 65535;
    return o;
  }

  Site site_;
  std::optional<testpeers::Peer> server_;
  std::uint16_t port_ = 0;
};

// Padding counts against the flow-control windows: a client that forgot to give it back would
// stall long before the end of this file.
TEST_F(NghttpdTest, PaddedFramesInTheClear) {
  // At the full 255 bytes of padding a frame, a stream window of 16384 would be gone within 65
  // frames if padding were never given back; the file needs 97 frames even at 16384 bytes each.
  ASSERT_NO_FATAL_FAILURE(Run(false, {"--padding=255"}));
  std::string proto;
  // The temporary Client lives until the end of this statement, and Fetch has read the whole body
  // by then.
  Result<std::string> body =
      Fetch(Client(Opts()), fmt::format("http://127.0.0.1:{}/file.bin", port_), &proto);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(proto, "HTTP/2");
  EXPECT_TRUE(*body == site_.file);
}

// Without a Content-Length only the end of the stream ends the body, and the trailers arrive after
// the last data, so they must not show up in what ReadAll gives.
TEST_F(NghttpdTest, TLSUploadTrailersAndNoLength) {
  ASSERT_NO_FATAL_FAILURE(
      Run(true, {"--echo-upload", "--no-content-length", "--trailer=x-check: done"}));
  Client client(Opts());
  std::string base = fmt::format("https://127.0.0.1:{}", port_);
  Result<Response> r = client.Do(ctx::Background(), *NewRequest("GET", base + "/file.bin"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->tls_verified);
  // Shows that the server's option took effect; otherwise the read below would prove nothing about
  // a missing length.
  EXPECT_FALSE(r->headers.Has("Content-Length"));
  Result<std::string> body = r->body.ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE(*body == site_.file);

  std::string upload = Pattern(200 * 1024);
  r = client.Do(ctx::Background(), *NewRequest("POST", base + "/upload", upload));
  ASSERT_TRUE(r) << r.error().Message();
  body = r->body.ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE(*body == upload) << body->size();
}

}  // namespace
}  // namespace velmar::http
