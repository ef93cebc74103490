#include "base/http/headers.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/target.h"

namespace velmar::http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndOrderIsKept) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-One", "1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Fields(), (std::vector<Headers::Field>{{"SET-cookie", "c=3"}, {"X-One", "1"}}));
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(NewRequestTest, RefusesWhatCannotBeSent) {
  struct Case {
    std::string method;
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"GET", "https://center.example/api?x=1#frag", ""},
      {"POST", "HTTP://[::1]:8443/", ""},
      {"GET", "ftp://center.example/", "http: unsupported URL scheme \"ftp\""},
      {"GET", "https:///path", "http: URL \"https:///path\" has no host"},
      {"GET", "https://user:pw@center.example/",
       "http: URL \"https://user:xxxxx@center.example/\" carries user information"},
      {"GET", "https://center.example:0/", "http: invalid port \"0\" in URL"},
      {"GET", "https://center.example:65536/", "http: invalid port \"65536\" in URL"},
      {"GET", "/relative", "http: invalid URL \"/relative\""},
      {"GE T", "https://center.example/", "http: invalid method \"GE T\""},
      {"", "https://center.example/", "http: invalid method \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Request> r = NewRequest(c.method, c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
  }
}

TEST(NewRequestTest, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
  const Headers::Field bad[] = {
      {"X-Ok", "a\r\nInjected: yes"},
      {"X-Ok", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
  };
  for (const Headers::Field& f : bad) {
    SCOPED_TRACE(f.name);
    Request req = *NewRequest("GET", "http://127.0.0.1:1/");
    req.headers.Add(f.name, f.value);
    Options o;
    o.dial = [](const ctx::Context&, std::string_view, std::string_view) -> Result<net::Socket> {
      ADD_FAILURE() << "dialled";
      return Fail(errors::New("test: no dial"));
    };
    Result<Response> r = Client(o).Do(ctx::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("http: invalid ")) << r.error().Message();
  }
}

TEST(TargetTest, ErrorTextsMaskAPassword) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://user:s3cret@center.example/x", "https://user:xxxxx@center.example/x"},
      {"//user:s3cret@center.example/x", "//user:xxxxx@center.example/x"},
      {"https://user@center.example/", "https://user@center.example/"},
      {"https://center.example/a:b@c", "https://center.example/a:b@c"},
      {"https://user:s3 cret@center.example/x", "https://user:xxxxx@center.example/x"},
      {"https://u:s3cret@evil@center.example", "https://u:xxxxx@center.example"},
      {"https://u:p@ss@center.example/", "https://u:xxxxx@center.example/"},
      {"no url at all", "no url at all"},
      {"https://center.example", "https://center.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::MaskPassword(c.url), c.want) << c.url;
}

TEST(TargetTest, PartsOfTheURL) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string authority;
    std::string target;
    std::string dial;
  };
  const Case cases[] = {
      {"https://Center.Example/api/x?a=b#f", "center.example", 443, "Center.Example", "/api/x?a=b",
       "center.example:443"},
      {"http://center.example", "center.example", 80, "center.example", "/", "center.example:80"},
      {"https://[::1]:8443/p", "::1", 8443, "[::1]:8443", "/p", "[::1]:8443"},
      {"http://127.0.0.1:8080?q", "127.0.0.1", 8080, "127.0.0.1:8080", "/?q", "127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<internal::Target> t = internal::ParseTarget(c.url);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->request_target, c.target);
    EXPECT_EQ(t->DialAddress(), c.dial);
  }
}

TEST(TargetTest, RedirectLocations) {
  struct Case {
    std::string base;
    std::string ref;
    std::string want;
  };
  const Case cases[] = {
      {"https://a.example/x/y?q", "/z", "https://a.example/z"},
      {"https://a.example/x/y?q", "z?r", "https://a.example/x/z?r"},
      {"https://a.example/x/y", "../up", "https://a.example/up"},
      {"https://a.example/x", "//b.example:8443/p", "https://b.example:8443/p"},
      {"https://a.example/x", "http://c.example/#frag", "http://c.example/"},
      {"https://a.example/x", "?only", "https://a.example/x?only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<std::string> r = internal::ResolveReference(c.base, c.ref);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(internal::ResolveReference("https://a.example/", "http://bad host/"));
}

}  // namespace
}  // namespace velmar::http
