#include "runtime/upgrade/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/net/socket.h"
#include "base/proc/proc.h"
#include "base/text/ascii.h"
#include "netguard/guard.h"
#include "netguard/rules.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/upgrade/paths.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/nginx/nginx.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::upgrade {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kName = "dl.velmar.test";

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// Answers names from a fixed table; other names do not exist.
class FakeResolver final : public netguard::Resolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<netip::Addr>> names)
      : names_(std::move(names)) {}
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view host) const override {
    std::string h(host);
    if (h.ends_with('.')) h.pop_back();
    auto it = names_.find(h);
    if (it == names_.end()) return Fail(net::ErrNoSuchHost);
    return it->second;
  }

 private:
  std::map<std::string, std::vector<netip::Addr>> names_;
};

// Admits loopback addresses and records every address it was asked about, in order. An address
// in refuse_after is admitted that many times, then refused.
class RecordingChecker final : public netguard::Checker {
 public:
  std::map<std::string, int> refuse_after;

  Error Check(const netip::Addr& addr) const override {
    std::lock_guard lock(mu_);
    std::string a = addr.ToString();
    seen_.push_back(a);
    int n = ++counts_[a];
    auto limit = refuse_after.find(a);
    if (!addr.IsLoopback() || (limit != refuse_after.end() && n > limit->second)) {
      return netguard::Blocked("", addr, "test_refusal");
    }
    return Error();
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
  mutable std::map<std::string, int> counts_;
};

std::string Hex(std::string_view data) { return crypto::HexEncode(crypto::SHA256Sum(data)); }

std::vector<std::string> DownloadFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name.starts_with(".download-")) out.push_back(name);
  }
  return out;
}

TEST(New, RefusesOptionsWithoutAGuard) {
  Result<std::shared_ptr<Engine>> e = New(Options{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "upgrade: no target guard for downloads");
}

TEST(New, Defaults) {
  tempdir::TempDir dir;
  std::filesystem::create_directories(dir.Path("real"));
  std::filesystem::create_symlink(dir.Path("real"), dir.Path("link"));
  auto checker = std::make_shared<RecordingChecker>();
  struct Case {
    std::string bin_dir;
    std::chrono::nanoseconds health;
    std::string want_bin;
    std::chrono::nanoseconds want_health;
  } cases[] = {
      {dir.Path("link"), std::chrono::nanoseconds(0), ResolvePath(dir.Path("real")),
       std::chrono::seconds(120)},
      {dir.Path("missing/bin"), -std::chrono::seconds(1), dir.Path("missing/bin"),
       std::chrono::seconds(120)},
      {dir.Path("real"), std::chrono::seconds(5), ResolvePath(dir.Path("real")),
       std::chrono::seconds(5)},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Engine>> e =
        New(Options{.bin_dir = c.bin_dir, .checker = checker, .health_window = c.health});
    ASSERT_TRUE(e) << e.error().Message();
    const Options& o = (*e)->options();
    EXPECT_EQ(o.bin_dir, c.want_bin);
    EXPECT_EQ(o.health_window, c.want_health);
    ASSERT_TRUE(o.http);
    EXPECT_EQ(o.http->options().timeout, std::chrono::minutes(15));
    EXPECT_TRUE(o.clock);
    EXPECT_TRUE(o.log);
  }
}

TEST(AllowedURL, Table) {
  struct Case {
    std::string origin, url;
    bool allowed;
  } cases[] = {
      {"https://center.example", "https://center.example/dl/a", true},
      {"https://center.example", "https://CENTER.Example:443/dl/a", true},
      {"https://center.example:443", "https://center.example/dl/a", true},
      {"https://center.example/", "HTTPS://center.example/dl/a", true},
      {"https://center.example", "https://center.example/dl/a?x=/../../b#../c", true},
      {"https://center.example", "https://center.example/dl/./a", true},
      {"https://center.example", "https://center.example//dl/a", true},
      {"https://center.example", "https://center.example/dl//a", true},
      {"https://center.example", "https://center.example/dl/../a", false},
      {"https://center.example", "https://center.example/dl/a/../../b", false},
      {"https://center.example", "https://center.example/dl/%2e%2e/a", false},
      {"https://center.example", "https://center.example/dl/%2E%2E%2Fa", false},
      {"https://center.example", "https://center.example/dl%2f..%2fa", false},
      {"https://center.example", "https://center.example/x//dl/a", false},
      {"https://center.example", "https://center.example:8443/dl/a", false},
      {"https://center.example:8443", "https://center.example/dl/a", false},
      {"https://center.example", "https://u:p@center.example/dl/a", false},
      {"https://center.example", "https://u@center.example/dl/a", false},
      {"https://u@center.example", "https://center.example/dl/a", false},
      {"https://center.example", "http://center.example/dl/a", false},
      {"http://center.example", "http://center.example/dl/a", false},
      {"https://center.example", "https://other.example/dl/a", false},
      {"https://center.example", "https://center.example.evil/dl/a", false},
      {"https://center.example", "https://center.example/dl", false},
      {"https://center.example", "https://center.example/dl/", false},
      {"https://center.example", "https://center.example/dlx/a", false},
      {"https://center.example", "https://center.example/", false},
      {"https://center.example", "https:///dl/a", false},
      {"https://center.example", "/dl/a", false},
      {"https://center.example", "not a url", false},
      {"", "https://center.example/dl/a", false},
      {"https://[::1]:8443", "https://[::1]:8443/dl/a", true},
      {"https://[::1]:8443", "https://[::2]:8443/dl/a", false},
  };
  auto checker = std::make_shared<RecordingChecker>();
  for (const Case& c : cases) {
    Result<std::shared_ptr<Engine>> e =
        New(Options{.allowed_origin = c.origin, .checker = checker});
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->AllowedURL(c.url), c.allowed) << c.origin << " " << c.url;
  }
}

TEST(MaskPassword, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://u:secret@h.example/dl/a", "https://u:xxxxx@h.example/dl/a"},
      {"https://u@h.example/dl/a", "https://u@h.example/dl/a"},
      {"https://h.example/dl/a", "https://h.example/dl/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPassword(c.in), c.want);
}

// A release served by nginx over TLS for kName on 127.0.0.1 (or [::1]), with redirect chains
// inside and outside the origin.
class NginxDownload : public ::testing::Test {
 protected:
  static constexpr std::string_view kRelease = "#!/bin/sh\necho 1.2.3\n";

  void SetUp() override {
    if (!testnginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup)";
  }

  // Starts nginx listening on listen.
  void Serve(std::vector<std::string> listen = {"127.0.0.1"}) {
    testcerts::CertOptions cert;
    cert.dns_names = {std::string(kName)};
    std::string why = nginx_.Start(testnginx::Options{
        .files = {{"dl/app", std::string(kRelease)}},
        .server =
            [](std::uint16_t port) {
              std::string out;
              // hopK leads to hop(K-1) and hop1 to the release, so hopK takes K redirects; awayK
              // does the same but its last hop leaves the origin.
              for (int k = 1; k <= 10; ++k) {
                std::string next = k == 1 ? "app" : fmt::format("hop{}", k - 1);
                out +=
                    fmt::format("    location = /dl/hop{} {{ return 302 https://{}:{}/dl/{}; }}\n",
                                k, kName, port, next);
                std::string away = k == 1
                                       ? fmt::format("https://elsewhere.test:{}/dl/app", port)
                                       : fmt::format("https://{}:{}/dl/away{}", kName, port, k - 1);
                out += fmt::format("    location = /dl/away{} {{ return 302 {}; }}\n", k, away);
              }
              return out;
            },
        .listen = std::move(listen),
        .cert = cert});
    ASSERT_EQ(why, "");
  }

  std::string Origin() const { return fmt::format("https://{}:{}", kName, nginx_.Port()); }

  std::shared_ptr<Engine> MakeEngine(bool h2, std::shared_ptr<const netguard::Checker> checker,
                                     std::string bin = "") {
    http::Options ho;
    ho.tls.roots = nginx_.Roots();
    ho.http2 = h2;
    ho.timeout = std::chrono::seconds(60);
    Result<std::shared_ptr<Engine>> e = New(Options{
        .bin_dir = bin.empty() ? bin_.Path() : bin,
        .http = http::Client(ho),
        .allowed_origin = Origin(),
        .checker = std::move(checker),
        .resolver = std::make_shared<FakeResolver>(std::map<std::string, std::vector<netip::Addr>>{
            {std::string(kName), {IP("127.0.0.1"), IP("::1")}},
            {"elsewhere.test", {IP("127.0.0.1")}}})});
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : nullptr;
  }

  proto::Upgrade Offer(std::string path, std::int64_t size = kRelease.size(),
                       std::string sha = Hex(kRelease)) const {
    return proto::Upgrade{
        .version = "1.2.3", .url = Origin() + path, .sha256 = std::move(sha), .size = size};
  }

  testnginx::Nginx nginx_;
  tempdir::TempDir bin_;
  std::shared_ptr<RecordingChecker> checker_ = std::make_shared<RecordingChecker>();
};

TEST_F(NginxDownload, Outcomes) {
  Serve();
  struct Case {
    std::string name;
    proto::Upgrade offer;
    std::string reason;  // empty: success
    std::string error;   // the whole text, or empty
  };
  std::string away_error = fmt::format(
      "upgrade: redirect outside the allowed origin: "
      "https://elsewhere.test:{}/dl/app",
      nginx_.Port());
  std::vector<Case> cases = {
      {"direct", Offer("/dl/app"), "", ""},
      {"nine redirects in the origin", Offer("/dl/hop9"), "", ""},
      {"the tenth redirect", Offer("/dl/hop10"), "download_failed",
       "upgrade: stopped after 10 redirects"},
      {"another host", Offer("/dl/away1"), "bad_origin", away_error},
      {"another host as the tenth", Offer("/dl/away10"), "bad_origin", away_error},
      {"not found", Offer("/dl/none"), "download_failed", "upgrade: download HTTP 404"},
      {"redirect with user information", Offer("/dl/userinfo"), "download_failed", ""},
      {"announced more than the offer", Offer("/dl/app", kRelease.size() - 1), "size_mismatch",
       fmt::format("upgrade: server announces {} bytes, want {}", kRelease.size(),
                   kRelease.size() - 1)},
      {"announced less than the offer", Offer("/dl/app", kRelease.size() + 3), "size_mismatch",
       fmt::format("upgrade: got {} bytes, want {}", kRelease.size(), kRelease.size() + 3)},
      {"wrong digest", Offer("/dl/app", kRelease.size(), Hex("other")), "sha256_mismatch",
       "upgrade: sha256 mismatch"},
      {"digest in upper case", Offer("/dl/app", kRelease.size(), text::Upper(Hex(kRelease))),
       "sha256_mismatch", "upgrade: sha256 mismatch"},
  };
  for (bool h2 : {false, true}) {
    std::shared_ptr<Engine> e = MakeEngine(h2, checker_);
    ASSERT_TRUE(e);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
      std::string dest = bin_.Path("velmar-agent-1.2.3");
      std::filesystem::remove(dest);
      Downloaded d = e->Download(ctx::Background(), c.offer);
      EXPECT_EQ(d.reason, c.reason);
      EXPECT_EQ(DownloadFiles(bin_.Path()), std::vector<std::string>{});
      if (c.reason.empty()) {
        ASSERT_FALSE(d.err) << d.err.Message();
        EXPECT_EQ(d.path, ResolvePath(dest));
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        Result<std::string> got = fsutil::ReadRegular(dest, 1 << 20);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, kRelease);
        continue;
      }
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.path, "");
      EXPECT_FALSE(std::filesystem::exists(dest));
      if (!c.error.empty()) {
        EXPECT_EQ(d.err.Message(), c.error);
      }
      EXPECT_EQ(errors::Is(d.err, ErrRedirectOutside), c.reason == "bad_origin");
    }
  }
  // Every address dialled passed the guard: the name's answers when resolving, then the address
  // connected to.
  std::vector<std::string> seen = checker_->Seen();
  EXPECT_FALSE(seen.empty());
  for (const std::string& a : seen) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

TEST_F(NginxDownload, AnnouncedLengthRefusedBeforeAnyFile) {
  Serve();
  // The bin directory is a regular file: creating the temporary file would fail with another
  // reason, so this reason shows the length was refused first.
  Result<std::string> file = bin_.Write("not-a-dir", "x");
  ASSERT_TRUE(file);
  for (bool h2 : {false, true}) {
    std::shared_ptr<Engine> e = MakeEngine(h2, checker_, *file);
    ASSERT_TRUE(e);
    Downloaded d = e->Download(ctx::Background(), Offer("/dl/app", 4));
    EXPECT_EQ(d.reason, "size_mismatch") << d.err.Message();
    d = e->Download(ctx::Background(), Offer("/dl/app"));
    EXPECT_EQ(d.reason, "download_failed") << d.err.Message();
  }
}

TEST_F(NginxDownload, GuardRefusalsKeepTheirIdentity) {
  Serve();
  // The real guard refuses loopback.
  Result<std::shared_ptr<netguard::Guard>> guard =
      netguard::New({}, nullptr, [] { return Result<netguard::LocalNets>(netguard::LocalNets{}); });
  ASSERT_TRUE(guard) << guard.error().Message();
  std::shared_ptr<Engine> e = MakeEngine(true, *guard);
  ASSERT_TRUE(e);
  Downloaded d = e->Download(ctx::Background(), Offer("/dl/app"));
  EXPECT_EQ(d.reason, "download_failed");
  const netguard::BlockedError* b = errors::As<netguard::BlockedError>(d.err);
  ASSERT_NE(b, nullptr) << d.err.Message();
  EXPECT_EQ(b->host, kName);
  EXPECT_TRUE(netguard::IsBlocked(d.err));

  // A refusal at the dial (the name's answers passed) is not retried over IPv6.
  auto refusing = std::make_shared<RecordingChecker>();
  refusing->refuse_after["127.0.0.1"] = 1;
  e = MakeEngine(true, refusing);
  d = e->Download(ctx::Background(), Offer("/dl/app"));
  EXPECT_EQ(d.reason, "download_failed");
  EXPECT_TRUE(netguard::IsBlocked(d.err)) << d.err.Message();
  EXPECT_THAT(refusing->Seen(), ElementsAre("127.0.0.1", "::1", "127.0.0.1"));
  EXPECT_EQ(DownloadFiles(bin_.Path()), std::vector<std::string>{});
}

TEST_F(NginxDownload, RetriesOverIPv6WhenIPv4IsRefused) {
  Serve({"[::1]"});
  std::shared_ptr<Engine> e = MakeEngine(false, checker_);
  ASSERT_TRUE(e);
  Downloaded d = e->Download(ctx::Background(), Offer("/dl/app"));
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.reason, "");
  // Resolve (both answers checked), the IPv4 connect, then the IPv6 resolution and connect.
  EXPECT_THAT(checker_->Seen(),
              ElementsAre("127.0.0.1", "::1", "127.0.0.1", "127.0.0.1", "::1", "::1"));
}

// Every OpError in err's tree, depth first.
void OpErrors(const Error& err, std::vector<std::string>& out) {
  if (const net::OpError* op = errors::AsOwn<net::OpError>(err)) out.push_back(op->addr);
  for (const Error& c : err.Causes()) OpErrors(c, out);
}

TEST(GuardedDial, JoinsBothFailures) {
  // Nothing listens on this port on either loopback address.
  std::uint16_t port = testpeers::FreePort();
  ASSERT_NE(port, 0);
  auto checker = std::make_shared<RecordingChecker>();
  Result<std::shared_ptr<Engine>> e = New(Options{
      .checker = checker,
      .resolver = std::make_shared<FakeResolver>(std::map<std::string, std::vector<netip::Addr>>{
          {std::string(kName), {IP("127.0.0.1"), IP("::1")}}})});
  ASSERT_TRUE(e);
  Result<net::Socket> s =
      (*e)->GuardedDial(ctx::Background(), "tcp", fmt::format("{}:{}", kName, port));
  ASSERT_FALSE(s);
  std::vector<std::string> addrs;
  OpErrors(s.error(), addrs);
  EXPECT_THAT(addrs, ElementsAre(fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port)));
  EXPECT_EQ(std::count(s.error().Message().begin(), s.error().Message().end(), '\n'), 1);

  struct Case {
    std::string address, error;
  } bad[] = {
      {"nohost", "upgrade: address \"nohost\": missing port"},
      {"[::1]443", "upgrade: address \"[::1]443\": missing port"},
      {"h:x", "upgrade: address \"h:x\": bad port"},
      {"h:", "upgrade: address \"h:\": bad port"},
  };
  for (const Case& c : bad) {
    Result<net::Socket> r = (*e)->GuardedDial(ctx::Background(), "tcp", c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A name that does not resolve gives the resolution's error, with no dial.
  Result<net::Socket> r = (*e)->GuardedDial(ctx::Background(), "tcp", "unknown.test:443");
  ASSERT_FALSE(r);
  EXPECT_NE(errors::As<netguard::ResolveError>(r.error()), nullptr) << r.error().Message();
}

// The cases nginx cannot be made to serve, against the fake center.
class FakeCenterDownload : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSize = 1000;

  void SetUp() override {
    Result<std::unique_ptr<fakecenter::Server>> s = fakecenter::Server::Start();
    ASSERT_TRUE(s) << s.error().Message();
    center_ = *std::move(s);
  }

  std::shared_ptr<Engine> MakeEngine(bool h2, Tuning t = {}) {
    http::Options ho;
    ho.tls.roots = center_->Roots();
    ho.http2 = h2;
    ho.timeout = std::chrono::seconds(60);
    std::string origin = center_->URL("");
    if (origin.ends_with('/')) origin.pop_back();
    Result<std::shared_ptr<Engine>> e =
        New(Options{.bin_dir = bin_.Path(),
                    .http = http::Client(ho),
                    .allowed_origin = origin,
                    .checker = std::make_shared<RecordingChecker>()},
            t);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : nullptr;
  }

  proto::Upgrade Offer(std::string path, std::string_view body) const {
    return proto::Upgrade{.version = "2.0.0",
                          .url = center_->URL(path),
                          .sha256 = Hex(body.substr(0, kSize)),
                          .size = kSize};
  }

  std::unique_ptr<fakecenter::Server> center_;
  tempdir::TempDir bin_;
};

TEST_F(FakeCenterDownload, BodiesOfTheWrongLength) {
  std::string exact(kSize, 'r');
  std::string longer = exact + "12345";
  center_->Handle("/dl/exact", fakecenter::Reply{.body = exact});
  center_->Handle("/dl/until-close", fakecenter::Reply{.body = longer, .until_close = true});
  center_->Handle("/dl/chunked",
                  fakecenter::Reply{.body = longer, .chunked = true, .chunk_size = 300});
  center_->Handle("/dl/cut", fakecenter::Reply{.body = exact, .cut_after = 400});
  struct Case {
    std::string path;
    bool h2;
    std::string reason, error;
  } cases[] = {
      {"/dl/exact", false, "", ""},
      {"/dl/exact", true, "", ""},
      // No announced length and five bytes too many: read stops one byte past the release.
      {"/dl/until-close", false, "size_mismatch", "upgrade: got 1001 bytes, want 1000"},
      {"/dl/chunked", false, "size_mismatch", "upgrade: got 1001 bytes, want 1000"},
      {"/dl/cut", false, "download_failed", ""},
      {"/dl/cut", true, "download_failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.h2 ? " over HTTP/2" : " over HTTP/1.1"));
    std::shared_ptr<Engine> e = MakeEngine(c.h2);
    ASSERT_TRUE(e);
    Downloaded d = e->Download(ctx::Background(), Offer(c.path, exact));
    EXPECT_EQ(d.reason, c.reason) << d.err.Message();
    if (!c.error.empty()) {
      EXPECT_EQ(d.err.Message(), c.error);
    }
    if (c.path == "/dl/cut") {
      EXPECT_TRUE(errors::Is(d.err, errors::ErrUnexpectedEOF)) << d.err.Message();
    }
    EXPECT_EQ(DownloadFiles(bin_.Path()), std::vector<std::string>{});
    std::filesystem::remove(bin_.Path("velmar-agent-2.0.0"));
  }
}

TEST_F(FakeCenterDownload, OwnLimitWhileTheCallerWaits) {
  std::string exact(kSize, 'r');
  // One hangs before its head, the other in the middle of its body (the temporary file exists).
  center_->Handle("/dl/hang", fakecenter::Reply{.hang = true});
  center_->Handle("/dl/stall", fakecenter::Reply{.body = exact, .cut_after = 10, .hold = true});
  for (std::string path : {"/dl/hang", "/dl/stall"}) {
    for (bool h2 : {false, true}) {
      SCOPED_TRACE(path + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
      std::shared_ptr<Engine> e =
          MakeEngine(h2, Tuning{.download_limit = std::chrono::milliseconds(300)});
      ASSERT_TRUE(e);
      auto [caller, cancel] = ctx::WithCancel(ctx::Background());
      auto start = std::chrono::steady_clock::now();
      Downloaded d = e->Download(caller, Offer(path, exact));
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(caller.Done());
      cancel();
      EXPECT_EQ(d.reason, "download_failed");
      EXPECT_TRUE(errors::Is(d.err, ctx::DeadlineExceeded)) << d.err.Message();
      EXPECT_GE(took, std::chrono::milliseconds(300));
      EXPECT_LT(took, std::chrono::seconds(30));
      EXPECT_EQ(DownloadFiles(bin_.Path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace velmar::upgrade

namespace velmar::upgrade {
namespace {

TEST(RunVersion, Scripts) {
  tempdir::TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    std::string output;
    std::function<bool(const Error&)> error;  // empty: none expected
  } cases[] = {
      {"version with white space", "printf ' 1.2.3\\n'", "1.2.3", {}},
      {"the single argument", "echo \"$# $1\"", "1 version", {}},
      {"non-zero exit", "echo 1.2.3; exit 3", "",
       [](const Error& e) {
         const proc::ExitError* x = errors::As<proc::ExitError>(e);
         return x && x->status == 3;
       }},
      {"a sleeper killed at the limit", "exec sleep 600", "",
       [](const Error& e) { return errors::Is(e, ctx::DeadlineExceeded); }},
      {"endless output", "while :; do echo 1.2.3; done", "",
       [](const Error& e) { return errors::Is(e, proc::ErrOutputCap); }},
  };
  constexpr auto kLimit = std::chrono::milliseconds(500);
  Result<std::shared_ptr<Engine>> e = New(Options{.checker = std::make_shared<RecordingChecker>()},
                                          Tuning{.version_limit = kLimit});
  ASSERT_TRUE(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path("velmar-agent-test");
    std::filesystem::remove(path);
    ASSERT_TRUE(dir.Write("velmar-agent-test", "#!/bin/sh\n" + c.script + "\n"));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    auto start = std::chrono::steady_clock::now();
    // Through the options, as the upgrader calls it.
    VersionRun r = (*e)->options().run_version(ctx::Background(), path);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.output, c.output);
    if (c.error) {
      EXPECT_TRUE(c.error(r.err)) << r.err.Message();
    } else {
      EXPECT_FALSE(r.err) << r.err.Message();
    }
    EXPECT_LT(took, std::chrono::seconds(20));
    if (c.name == "a sleeper killed at the limit") {
      EXPECT_GE(took, kLimit);
    }
  }
  VersionRun missing = (*e)->RunVersion(ctx::Background(), dir.Path("none"));
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.output, "");
}

}  // namespace
}  // namespace velmar::upgrade
