// A GoogleTest fixture with a LocalTLS in the members TLS tests use. A fixture that adds its own
// set-up starts it with ASSERT_NO_FATAL_FAILURE(TLSFixture::SetUp()).
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "testing/certs/local_tls.h"

namespace velmar::testcerts {

class TLSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<LocalTLS> pki = LocalTLS::New();
    ASSERT_TRUE(pki) << pki.error().Message();
    ca_ = pki->ca;
    leaf_ = pki->leaf;
    sctx_ = std::move(pki->server);
    roots_ = pki->roots;
  }

  CA ca_;
  Issued leaf_;       // for localhost, 127.0.0.1 and ::1
  SSLCtxPtr sctx_;    // presents leaf_
  tls::Roots roots_;  // trust ca_ alone
};

}  // namespace velmar::testcerts
