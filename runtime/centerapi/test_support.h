// Shared pieces of this component's tests: a fake center and a client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/http/client.h"
#include "runtime/centerapi/centerapi.h"
#include "testing/fakecenter/fakecenter.h"

namespace velmar::centerapi::testing {

inline constexpr std::string_view kTestUA = "Velmar-Agent/1.2.3 (linux; amd64)";

// HTTP/1.1 only, or HTTP/2 chosen by ALPN; every request bounded so that no test can hang.
inline http::Options ClientOptions(const tls::Roots& roots, bool h2) {
  http::Options o;
  o.tls.roots = roots;
  o.http1 = true;
  o.http2 = h2;
  o.timeout = std::chrono::seconds(10);
  return o;
}

inline Client ClientFor(const fakecenter::Server& s, bool h2) {
  std::string base = s.URL("");
  if (base.ends_with('/')) base.pop_back();
  return Client{.base_url = base,
                .http = http::Client(ClientOptions(s.Roots(), h2)),
                .user_agent = std::string(kTestUA),
                .log = std::nullopt};
}

inline std::unique_ptr<fakecenter::Server> StartServer(fakecenter::Options o = {}) {
  Result<std::unique_ptr<fakecenter::Server>> s = fakecenter::Server::Start(std::move(o));
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return *std::move(s);
}

}  // namespace velmar::centerapi::testing
