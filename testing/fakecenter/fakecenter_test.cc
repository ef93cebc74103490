// The fake center against curl, a client we did not write: what the fake sends is what a real
// client understands, and what it records is what a real client sent.
#include "testing/fakecenter/fakecenter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::fakecenter {
namespace {

constexpr const char* kCurl = "/usr/bin/curl";

// Runs curl with args; gives its exit status, its output in *out.
int Curl(const std::vector<std::string>& args, const std::string& out_path, std::string* out) {
  std::vector<std::string> argv = {kCurl, "-sS", "-i", "--max-time", "20", "-o", out_path};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<testpeers::Peer> curl = testpeers::Peer::Start({.argv = argv, .stderr_file = "/dev/null"});
  if (!curl) return -1;
  // Ten times curl's own limit.
  std::optional<int> status = curl->Wait(std::chrono::seconds(200));
  std::ifstream in(out_path, std::ios::binary);
  *out = std::string(std::istreambuf_iterator<char>(in), {});
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

struct Mode {
  const char* name;
  bool tls;
  const char* flag;
  const char* status_line;
  const char* proto;
};

class FakeCenterCurlTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    Result<std::unique_ptr<Server>> s = Server::Start(Options{.tls = GetParam().tls});
    ASSERT_TRUE(s) << s.error().Message();
    center_ = *std::move(s);
    out_ = dir_.Path() + "/out";
    if (GetParam().tls) {
      Result<std::string> ca = dir_.Write("ca.pem", center_->CA().Certificate().PEM());
      ASSERT_TRUE(ca);
      ca_ = *ca;
    }
  }

  // curl's arguments for the mode, then rest.
  std::vector<std::string> Args(std::vector<std::string> rest) const {
    std::vector<std::string> a = {GetParam().flag};
    if (GetParam().tls) a.insert(a.end(), {"--cacert", ca_});
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }

  tempdir::TempDir dir_;
  std::unique_ptr<Server> center_;
  std::string out_;
  std::string ca_;
};

const Mode kModes[] = {
    {"H1Tls", true, "--http1.1", "HTTP/1.1 201", "HTTP/1.1"},
    {"H2Tls", true, "--http2", "HTTP/2 201", "HTTP/2"},
    {"H1Plain", false, "--http1.1", "HTTP/1.1 201", "HTTP/1.1"},
    {"H2PriorKnowledge", false, "--http2-prior-knowledge", "HTTP/2 201", "HTTP/2"},
};

INSTANTIATE_TEST_SUITE_P(Modes, FakeCenterCurlTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FakeCenterCurlTest, AnswersAndRecords) {
  Reply r{.status = 201, .body = "created\n"};
  r.headers.Add("X-Answer", "42");
  center_->Handle("/api/agent/register", r);
  std::string out;
  ASSERT_EQ(Curl(Args({"-H", "Content-Type: application/json", "--data-binary", R"({"a":1})",
                       center_->URL("/api/agent/register?x=1")}),
                 out_, &out),
            0)
      << out;
  EXPECT_TRUE(out.starts_with(GetParam().status_line)) << out;
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("\r\nx-answer: 42\r\n"), std::string::npos) << out;
  EXPECT_NE(lower.find("\r\ndate: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\ncreated\n")) << out;

  std::vector<Seen> seen = center_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/agent/register?x=1");
  EXPECT_EQ(seen[0].path, "/api/agent/register");
  EXPECT_EQ(seen[0].proto, GetParam().proto);
  EXPECT_EQ(seen[0].tls, GetParam().tls);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].headers.Get("content-type"), "application/json");
  EXPECT_TRUE(seen[0].headers.Get("user-agent").starts_with("curl/"));
  EXPECT_EQ(seen[0].authority, fmt::format("127.0.0.1:{}", center_->Port()));
}

TEST_P(FakeCenterCurlTest, ChunkedRedirectsAndCuts) {
  std::string big(100000, 'z');
  center_->Handle("/chunked", Reply{.body = big, .chunked = true, .chunk_size = 999});
  center_->Handle("/moved", Reply::Redirect(302, "/chunked"));
  center_->Handle("/cut", Reply{.body = big, .cut_after = 1000});
  // One request per run: this curl fails to reuse a prior-knowledge HTTP/2 connection.
  std::string out;
  ASSERT_EQ(Curl(Args({center_->URL("/moved")}), out_, &out), 0) << out;
  EXPECT_NE(out.find(" 302"), std::string::npos) << out;
  EXPECT_NE(out.find("ocation: /chunked\r\n"), std::string::npos) << out;
  ASSERT_EQ(Curl(Args({center_->URL("/chunked")}), out_, &out), 0) << out.substr(0, 300);
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + big));
  // A body cut short is an error to curl too.
  EXPECT_NE(Curl(Args({center_->URL("/cut")}), out_, &out), 0);
}

// The server listens where it is told (a namespace's public-looking address in the upgrade
// test; here another loopback address) and its URLs name that address.
TEST(FakeCenterAddressTest, ListensOnTheGivenAddress) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  EXPECT_FALSE(Server::Start(Options{.tls = false, .address = "127.0.0.256"}));
  Result<std::unique_ptr<Server>> s = Server::Start(Options{.tls = false, .address = "127.0.0.2"});
  ASSERT_TRUE(s) << s.error().Message();
  const std::string url = (*s)->URL("/x");
  EXPECT_EQ(url, fmt::format("http://127.0.0.2:{}/x", (*s)->Port()));
  (*s)->Handle("/x", Reply{.body = "here\n"});
  tempdir::TempDir dir;
  std::string out;
  ASSERT_EQ(Curl({url}, dir.Path() + "/out", &out), 0) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhere\n")) << out;
  // Nothing answers on the other loopback address at that port.
  EXPECT_NE(Curl({fmt::format("http://127.0.0.1:{}/x", (*s)->Port())}, dir.Path() + "/out", &out),
            0);
  std::vector<Seen> seen = (*s)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authority, fmt::format("127.0.0.2:{}", (*s)->Port()));
}

}  // namespace
}  // namespace velmar::fakecenter
