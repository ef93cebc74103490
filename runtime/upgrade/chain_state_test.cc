// The release key chain of the upgrader against the fake center, with a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keys/chain.h"
#include "keys/chain_fixture.h"
#include "netguard/guard.h"
#include "proto/signing.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/sysinfo/sysinfo.h"
#include "runtime/upgrade/center_fixture_test.h"
#include "runtime/upgrade/engine.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::upgrade {
namespace {

using keys::fixture::MakeLink;
using keys::fixture::MakeRevocation;
using keys::fixture::NewSigner;
using keys::fixture::Signer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const proto::Platform kPlatform = proto::kPlatformLinux;
const proto::Arch kArch = proto::kArchAmd64;

// Unix seconds far after every time these tests use.
constexpr int64_t kFarAhead = 4102444800;  // 2100-01-01

proto::Upgrade Offer(const Signer& by, std::string version = "2.0.0") {
  proto::Upgrade u{.version = std::move(version),
                   .channel = "stable",
                   .url = "https://center.test/dl/velmar-agent",
                   .sha256 = std::string(64, 'a'),
                   .size = 1000};
  auto sig = crypto::Sign(by.priv, proto::UpgradeMessage(u, kPlatform, kArch));
  if (!sig) std::abort();
  u.signature = crypto::Base64Encode(crypto::ByteView(*sig));
  return u;
}

keys::Chain Chain(std::vector<keys::Link> links, std::vector<keys::Revocation> revoked = {}) {
  return keys::Chain{.schema = 1, .links = std::move(links), .revoked = std::move(revoked)};
}

std::string Doc(const keys::Chain& c) {
  Result<std::string> b = keys::MarshalChain(c);
  if (!b) std::abort();
  return *b;
}

class ChainStateTest : public fixture::CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mkdir(state_.Path("state").c_str(), 0700), 0);
  }

  Options Base(bool h2 = true) {
    return Options{.bin_dir = state_.Path("bin"),
                   .self = Binary{.version = "1.0.0", .path = "/usr/bin/velmar-agent"},
                   .platform = kPlatform,
                   .arch = kArch,
                   .key = root_.pub,
                   .state_dir = state_.Path("state"),
                   .http = Client(h2),
                   .allowed_origin = Origin(),
                   .checker = checker_,
                   .clock = clock_,
                   .log = Log()};
  }

  using CenterTest::Make;
  std::shared_ptr<Engine> Make() { return Make(Base()); }

  void Serve(const keys::Chain& c) {
    center_->Handle(std::string(kChainPath), fakecenter::Reply{.body = Doc(c)});
  }
  void Store(const keys::Chain& c) {
    ASSERT_TRUE(fsutil::WriteFileAtomic(ChainFile(), Doc(c), 0600).Message().empty());
  }
  std::string ChainFile() const { return state_.Path("state/release-chain.json"); }

  int Fetches() const { return Requests(kChainPath); }

  tempdir::TempDir state_;
};

// The signature check over the roads a node meets: what is stored, what the center serves,
// which key signed, and how many fetches that took.
TEST_F(ChainStateTest, SignatureCheckRoads) {
  Signer k1 = NewSigner(), k2 = NewSigner(), k3 = NewSigner(), stranger = NewSigner();
  keys::Chain to_k1 = Chain({MakeLink(root_, k1, 2, "", kFarAhead)});
  keys::Chain to_k1_k1_revoked = to_k1;
  to_k1_k1_revoked.revoked = {MakeRevocation(k1, k1)};
  // root -> k1 (naming k2 ahead) -> k2, and k1 withdrawn by k2: the head stays fine.
  keys::Chain committed =
      Chain({MakeLink(root_, k1, 2, k2.fp, kFarAhead), MakeLink(k1, k2, 3, "", kFarAhead)},
            {MakeRevocation(k1, k2)});
  keys::Chain fork = Chain({MakeLink(root_, k3, 2, "", kFarAhead)});

  struct Case {
    std::string name;
    std::optional<keys::Chain> stored, served;  // served none: 404
    const Signer* signer;
    std::string reason;
    int fetches;
  } cases[] = {
      // Root only, nothing known: accepted without asking the center.
      {"root signs, nothing stored", {}, {}, &root_, "", 0},
      {"stranger signs, center has none", {}, {}, &stranger, "bad_signature", 1},
      // A fetch that brings the link makes the new key's offer pass on the second try.
      {"new key published", {}, to_k1, &k1, "", 1},
      // A known chain: a passing offer still causes one ordinary fetch, which brings the
      // head's revocation.
      {"head revoked since", to_k1, to_k1_k1_revoked, &k1, "release_key_revoked", 1},
      {"head signs, nothing new", to_k1, to_k1, &k1, "", 1},
      {"withdrawn key signs, head fine", committed, committed, &k1, "release_key_revoked", 1},
      {"center forks", to_k1, fork, &k3, "release_key_conflict", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ChainFile());
    if (c.stored) Store(*c.stored);
    if (c.served) {
      Serve(*c.served);
    } else {
      center_->Handle(std::string(kChainPath), fakecenter::Reply{.status = 404});
    }
    int before = Fetches();
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    auto [reason, err] = e->VerifySignature(ctx::Background(), Offer(*c.signer));
    EXPECT_EQ(reason, c.reason) << err.Message();
    EXPECT_EQ(Fetches() - before, c.fetches);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "upgrade: signature does not verify with an accepted release key (" +
                                   c.reason + ")");
    }
  }
  EXPECT_TRUE(sink_->Has({"the center has no release key chain"}));
  EXPECT_TRUE(sink_->Has({"the center's release key chain forks"}));
}

TEST_F(ChainStateTest, ForcedRefreshAtMostHourly) {
  Signer stranger = NewSigner();
  center_->Handle(std::string(kChainPath), fakecenter::Reply{.status = 404});
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  struct Step {
    std::chrono::nanoseconds advance;
    int fetches;  // in total after the check
  } steps[] = {
      {std::chrono::nanoseconds(0), 1},
      {std::chrono::minutes(59), 1},
      {std::chrono::minutes(1), 2},
  };
  for (const Step& s : steps) {
    clock_->Advance(s.advance);
    auto [reason, err] = e->VerifySignature(ctx::Background(), Offer(stranger));
    EXPECT_EQ(reason, "bad_signature");
    EXPECT_EQ(Fetches(), s.fetches);
  }
}

// A failed refresh joins its error to the refusal; both stay reachable.
TEST_F(ChainStateTest, RefusalCarriesTheFetchError) {
  Signer stranger = NewSigner();
  std::string refusal =
      "upgrade: signature does not verify with an accepted release key (bad_signature)";
  std::string joined = refusal + "; the release key chain could not be fetched: ";

  // The guard refuses the center's address: its BlockedError is found by type.
  {
    checker_->refuse = true;
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    auto [reason, err] = e->VerifySignature(ctx::Background(), Offer(stranger));
    checker_->refuse = false;
    EXPECT_EQ(reason, "bad_signature");
    EXPECT_THAT(err.Message(), ::testing::StartsWith(joined));
    EXPECT_NE(errors::As<netguard::BlockedError>(err), nullptr) << err.Message();
    ASSERT_EQ(err.Causes().size(), 2u);
    EXPECT_EQ(err.Causes()[0].Message(), refusal);
    EXPECT_EQ(Fetches(), 0);
    EXPECT_TRUE(sink_->Has({"cannot fetch the release key chain"}));
  }
  // The center hangs past the fetch's own limit while the caller waits: the deadline is found
  // by identity, and the caller's context is not taken for cancelled.
  {
    center_->Handle(std::string(kChainPath), fakecenter::Reply{.hang = true});
    std::shared_ptr<Engine> e =
        Make(Base(), Tuning{.chain_fetch_limit = std::chrono::milliseconds(200)});
    ASSERT_TRUE(e);
    auto [reason, err] = e->VerifySignature(ctx::Background(), Offer(stranger));
    EXPECT_EQ(reason, "bad_signature");
    EXPECT_THAT(err.Message(), ::testing::StartsWith(joined));
    EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded)) << err.Message();
    EXPECT_TRUE(errors::Is(err, err.Causes()[0]));
  }
  // A bad status reads after the refusal.
  {
    center_->Handle(std::string(kChainPath), fakecenter::Reply{.status = 503});
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    auto [reason, err] = e->VerifySignature(ctx::Background(), Offer(stranger));
    EXPECT_EQ(err.Message(), joined + "upgrade: release key chain: HTTP 503");
  }
}

TEST_F(ChainStateTest, CancelledDuringTheRefresh) {
  Signer stranger = NewSigner();
  center_->Handle(std::string(kChainPath), fakecenter::Reply{.hang = true});
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([&] {
    // The fetch is in flight once the center saw it.
    center_->WaitRequests(1, std::chrono::seconds(30));
    cancel();
  });
  auto [reason, err] = e->VerifySignature(c, Offer(stranger));
  canceller.join();
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << err.Message();
}

TEST_F(ChainStateTest, FetchAnswers) {
  std::string big(70000, ' ');
  std::string over(keys::kMaxChainBytes + 1, ' ');
  struct Case {
    std::string name;
    fakecenter::Reply reply;
    bool chain;
    std::string error;  // empty: no error
  } cases[] = {
      {"404", fakecenter::Reply{.status = 404}, false, ""},
      {"500", fakecenter::Reply{.status = 500}, false, "upgrade: release key chain: HTTP 500"},
      {"announced too long", fakecenter::Reply{.body = big}, false,
       "upgrade: release key chain: 70000 bytes announced, at most 65536"},
      {"no length, one byte too many", fakecenter::Reply{.body = over, .until_close = true}, false,
       "upgrade: release key chain: more than 65536 bytes"},
      {"no length, at the limit",
       fakecenter::Reply{.body = Doc({}) + std::string(keys::kMaxChainBytes - Doc({}).size(), ' '),
                         .until_close = true},
       true, ""},
      {"not a chain", fakecenter::Reply{.body = "{\"schema\": 2}"}, false, "keys: chain: "},
  };
  // HTTP/1.1: an answer without a length exists only there.
  std::shared_ptr<Engine> e = Make(Base(false));
  ASSERT_TRUE(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center_->Handle(std::string(kChainPath), c.reply);
    Result<std::optional<keys::Chain>> got = e->FetchChain(ctx::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->has_value(), c.chain);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    }
  }
  // A body cut short keeps the end of stream reachable.
  center_->Handle(std::string(kChainPath), fakecenter::Reply{.body = Doc({}), .cut_after = 5});
  Result<std::optional<keys::Chain>> cut = e->FetchChain(ctx::Background());
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Message(), ::testing::StartsWith("upgrade: release key chain: "));
  EXPECT_TRUE(errors::Is(cut.error(), errors::ErrUnexpectedEOF)) << cut.error().Message();
}

TEST_F(ChainStateTest, ChainURLFromTheOrigin) {
  Serve({});
  // A path, query and user information of the origin are not carried over; the port is.
  {
    Options o = Base();
    o.allowed_origin = Origin() + "/center/api?x=1";
    std::shared_ptr<Engine> e = Make(o);
    ASSERT_TRUE(e);
    Result<std::optional<keys::Chain>> got = e->FetchChain(ctx::Background());
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<fakecenter::Seen> seen = center_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/dl/keys/release-chain.json");
    EXPECT_EQ(seen[0].authority, "127.0.0.1:" + std::to_string(center_->Port()));
  }
  // Not HTTPS: refused before any connection.
  {
    Options o = Base();
    std::string plain = "http://127.0.0.1:" + std::to_string(center_->Port());
    o.allowed_origin = plain;
    std::shared_ptr<Engine> e = Make(o);
    ASSERT_TRUE(e);
    Result<std::optional<keys::Chain>> got = e->FetchChain(ctx::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "upgrade: release key chain: " + plain +
                                         "/dl/keys/release-chain.json is not under " + plain +
                                         "/dl/");
    EXPECT_EQ(center_->Connections(), 1);
  }
}

TEST_F(ChainStateTest, AcceptedKeysAndTheClock) {
  // root -> k1 with root expiring at the start: before the floor root stays accepted.
  Signer k1 = NewSigner();
  int64_t start_unix =
      std::chrono::duration_cast<std::chrono::seconds>(fixture::kStart.time_since_epoch()).count();
  Store(Chain({MakeLink(root_, k1, 2, "", start_unix - 10)}));
  clock_->SetWall(sysinfo::TimeFloor - std::chrono::days(1));
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  EXPECT_THAT(e->ReleaseKeys(), ElementsAre(k1.fp, root_.fp));
  auto [reason, err] = e->VerifySignature(ctx::Background(), Offer(root_));
  EXPECT_EQ(reason, "") << err.Message();
  clock_->SetWall(fixture::kStart);
  EXPECT_THAT(e->ReleaseKeys(), ElementsAre(k1.fp));

  // Six keys on the path, none expired: the first four, head first.
  std::vector<Signer> s{root_};
  keys::Chain six;
  for (int i = 0; i < 5; ++i) {
    s.push_back(NewSigner());
    six.links.push_back(MakeLink(s[i], s[i + 1], i + 2, "", kFarAhead));
  }
  Store(six);
  std::shared_ptr<Engine> e6 = Make();
  ASSERT_TRUE(e6);
  EXPECT_THAT(e6->ReleaseKeys(), ElementsAre(s[5].fp, s[4].fp, s[3].fp, s[2].fp));

  // No built-in key: nothing accepted, nothing read, no periodic fetch.
  Options none = Base();
  none.key.reset();
  std::shared_ptr<Engine> e0 = Make(none);
  ASSERT_TRUE(e0);
  EXPECT_THAT(e0->ReleaseKeys(), ElementsAre());
  int before = Fetches();
  e0->RefreshChainPeriodic(ctx::Background());
  EXPECT_EQ(Fetches(), before);
}

// A merge is saved once; a fetch with nothing new writes nothing; a restart reads what was
// saved and reaches the same keys without a fetch.
TEST_F(ChainStateTest, StoredChainAcrossFetchesAndRestarts) {
  Signer k1 = NewSigner(), k2 = NewSigner();
  keys::Chain served =
      Chain({MakeLink(root_, k1, 2, k2.fp, kFarAhead), MakeLink(k1, k2, 3, "", kFarAhead)},
            {MakeRevocation(k1, k2)});
  Serve(served);
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  e->RefreshChainPeriodic(ctx::Background());
  EXPECT_EQ(Fetches(), 1);
  struct stat first {};
  ASSERT_EQ(stat(ChainFile().c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0600u);
  Result<std::string> stored = fsutil::ReadRegular(ChainFile(), 1 << 20);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Doc(served));
  std::vector<std::string> want = e->ReleaseKeys();
  EXPECT_THAT(want, ElementsAre(k2.fp, root_.fp));
  EXPECT_TRUE(
      sink_->Has({"release key chain updated", "keys=3", "revoked=1", "head_revoked=false"}));

  clock_->Advance(std::chrono::hours(2));
  e->RefreshChainPeriodic(ctx::Background());
  EXPECT_EQ(Fetches(), 2);
  struct stat second {};
  ASSERT_EQ(stat(ChainFile().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  std::shared_ptr<Engine> restarted = Make();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->ReleaseKeys(), want);
  EXPECT_EQ(Fetches(), 2);
  // The withdrawn key is known as such from the file alone.
  center_->Handle(std::string(kChainPath), fakecenter::Reply{.status = 404});
  auto [reason, err] = restarted->VerifySignature(ctx::Background(), Offer(k1));
  EXPECT_EQ(reason, "release_key_revoked") << err.Message();
}

TEST_F(ChainStateTest, PeriodicFetchCountsFailures) {
  Signer k1 = NewSigner();
  center_->Script(std::string(kChainPath),
                  {fakecenter::Reply{.status = 500}, fakecenter::Reply{.status = 500},
                   fakecenter::Reply{.status = 404},
                   fakecenter::Reply{.body = Doc(Chain({MakeLink(root_, k1, 2, "", kFarAhead)}))}});
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  for (int i = 0; i < 4; ++i) e->RefreshChainPeriodic(ctx::Background());
  // Not throttled: the caller sets the pace.
  EXPECT_EQ(Fetches(), 4);
  EXPECT_TRUE(sink_->Has({"WARN", "periodic release key chain fetch failed", "failures=1"}));
  EXPECT_TRUE(sink_->Has({"WARN", "periodic release key chain fetch failed", "failures=2"}));
  EXPECT_TRUE(sink_->Has({"DEBUG", "periodic release key chain fetch: the center has none"}));
  EXPECT_TRUE(sink_->Has({"DEBUG", "periodic release key chain fetch done"}));
  EXPECT_THAT(e->ReleaseKeys(), ElementsAre(k1.fp, root_.fp));
}

TEST_F(ChainStateTest, StoredFileIsADirectory) {
  Signer k1 = NewSigner();
  ASSERT_EQ(mkdir(ChainFile().c_str(), 0700), 0);
  Serve(Chain({MakeLink(root_, k1, 2, "", kFarAhead)}));
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  EXPECT_TRUE(sink_->Has({"WARN", "not reading the stored release key chain"}));
  e->RefreshChainPeriodic(ctx::Background());
  EXPECT_TRUE(
      sink_->Has({"WARN", "release key chain kept in memory only: not a regular file", "mode=d"}));
  EXPECT_THAT(e->ReleaseKeys(), ElementsAre(k1.fp, root_.fp));
  EXPECT_TRUE(std::filesystem::is_directory(ChainFile()));
}

TEST_F(ChainStateTest, StoredFileUnparsable) {
  ASSERT_TRUE(fsutil::WriteFileAtomic(ChainFile(), "{not json", 0600).Message().empty());
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  EXPECT_TRUE(sink_->Has({"WARN", "ignoring the stored release key chain"}));
  EXPECT_THAT(e->ReleaseKeys(), ElementsAre(root_.fp));
}

// An on-demand check while the periodic fetch runs waits for it; the ordinary refresh is then
// skipped, a forced one still runs.
TEST_F(ChainStateTest, CheckDuringThePeriodicFetch) {
  Signer k1 = NewSigner(), stranger = NewSigner();
  keys::Chain to_k1 = Chain({MakeLink(root_, k1, 2, "", kFarAhead)});
  Store(to_k1);
  fixture::HeldReply held;
  center_->Handle(std::string(kChainPath), held.Answer(Doc(to_k1)));
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "ordinary");
    held.Hold();
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    int before = Fetches();
    std::size_t seen = center_->Requests().size();
    std::thread periodic([&] { e->RefreshChainPeriodic(ctx::Background()); });
    // The periodic fetch holds the fetch lock once the center has its request.
    EXPECT_TRUE(center_->WaitRequests(seen + 1, std::chrono::seconds(30)));
    std::string reason;
    std::thread check([&] {
      reason = e->VerifySignature(ctx::Background(), Offer(forced ? stranger : k1)).first;
    });
    held.Release();
    periodic.join();
    check.join();
    EXPECT_EQ(reason, forced ? "bad_signature" : "");
    EXPECT_EQ(Fetches() - before, forced ? 2 : 1);
  }
}

}  // namespace
}  // namespace velmar::upgrade
