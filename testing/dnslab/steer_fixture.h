// The GoogleTest fixture over SteerLab: the lab is built once per suite (skipped with the reason
// when the machine cannot make it), and every test runs on a thread inside the client namespace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/dnslab/dnslab.h"
#include "testing/netlab/netlab.h"

namespace velmar::dnslab {

class SteerLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      why_ = "needs root for a network namespace";
      return;
    }
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) {
      why_ = "no dnsmasq installed";
      return;
    }
    lab_ = new SteerLab();
    if (Error err = lab_->Build()) {
      why_ = err.Message();
      delete lab_;
      lab_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    if (lab_ == nullptr) GTEST_SKIP() << why_;
    // Every lookup of the test runs on this thread, inside the lab: never outside it.
    in_.emplace(*lab_->client);
    ASSERT_FALSE(in_->Err()) << in_->Err().Message();
  }
  void TearDown() override { in_.reset(); }

  static inline SteerLab* lab_ = nullptr;
  static inline std::string why_;
  std::optional<netlab::Enter> in_;
};

}  // namespace velmar::dnslab
