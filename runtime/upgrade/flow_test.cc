// Offers, install, confirmation, expiry and rollback against the fake center, with a fake clock
// and a fake version run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/crypto/encoding.h"
#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "keys/chain_fixture.h"
#include "netguard/guard.h"
#include "netguard/rules.h"
#include "proto/param_error.h"
#include "proto/signing.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/sysinfo/sysinfo.h"
#include "runtime/upgrade/center_fixture_test.h"
#include "runtime/upgrade/engine.h"
#include "runtime/upgrade/paths.h"
#include "runtime/upgrade/state.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::upgrade {
namespace {

using keys::fixture::NewSigner;
using keys::fixture::Signer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Sign puts this pair into the signed message and Base gives the same pair to the engine, so the
// two must agree for an offer to verify.
const proto::Platform kPlatform = proto::kPlatformLinux;
const proto::Arch kArch = proto::kArchArm64;
using fixture::kStart;
// The script is never run: the engine's version check goes through run_version, which answers with
// version_. What counts is that its length and digest match the offer built by Offer.
const std::string kBody = "#!/bin/sh\necho 2.0.0\n";

// Gives the digest in the hex form that an offer's sha256 field carries. Hex(kBody) matches the
// body served at /dl/r, while Hex("other") is a well-formed digest of different data, which lets a
// test get past format checks and fail on the comparison.
std::string Hex(std::string_view data) { return crypto::HexEncode(crypto::SHA256Sum(data)); }

// Signs the offer as it stands, together with the platform and arch. A test that changes the offer
// afterwards has to call this again, or it may be testing a stale signature instead of its own
// change. A failure to sign aborts the run, since it would be a fault of the setup and not of the
// engine.
void Sign(proto::Upgrade& u, const Signer& by) {
  auto sig = crypto::Sign(by.priv, proto::UpgradeMessage(u, kPlatform, kArch));
  if (!sig) std::abort();
  u.signature = crypto::Base64Encode(crypto::ByteView(*sig));
}

// Names of installed and temporary executables in dir.
std::vector<std::string> Executables(const std::string& dir) {
  std::vector<std::string> out;
  // The overload with an error code yields an empty range when dir doesn't exist, so a test whose
  // bin directory was never created gets an empty list and no exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name.starts_with(kBinaryPrefix) || name.starts_with(kDownloadPrefix)) {
      out.push_back(name);
    }
  }
  // Directory order is unspecified; sorting makes the result comparable with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// The one-byte content is enough because the tests check for the file's presence and never execute
// it. The function returns void because ASSERT_FALSE needs that.
void Touch(const std::string& path) {
  ASSERT_FALSE(fsutil::WriteFileAtomic(path, "x", 0755)) << path;
}

// Tests and engine share their state through the bin directory: a test writes state.json with
// Save, builds an engine with Make, calls it and reads the outcome back with Load. The running
// executable self_ lies outside bin_, so Executables(bin_) doesn't list it, and pruning there is
// judged on the other files alone.
class Flow : public fixture::CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only; without this check the
    // code below would go on to use a center that may not be there.
    if (HasFatalFailure()) return;
    center_->Handle("/dl/r", fakecenter::Reply{.body = kBody});
    self_ = dir_.Path("self-velmar-agent");
    Touch(self_);
    // Only the path is set. The directory isn't created, so that tests can tell whether the engine
    // wrote anything; tests that need it beforehand make it themselves or through Save.
    bin_ = dir_.Path("bin");
  }

  // Describes a stable node that runs 1.0.0 from self_ and trusts the key of root_, the one Offer
  // signs with. Tests change the returned copy before they hand it to Make.
  Options Base() {
    return Options{.bin_dir = bin_,
                   .self = Binary{.version = "1.0.0", .path = self_},
                   .platform = kPlatform,
                   .arch = kArch,
                   .key = root_.pub,
                   .channel = "stable",
                   .http = Client(),
                   .allowed_origin = Origin(),
                   .checker = checker_,
                   .health_window = std::chrono::seconds(120),
                   .pin_file = dir_.Path("pin"),
                   .clock = clock_,
                   .log = Log(),
                   .run_version = [this](const ctx::Context&, const std::string& path) {
                     // The callback runs inside the engine, and one test calls Apply from a second
                     // thread, so both the list of runs and the answer are taken under the lock.
                     // version_ is read at each run, so a test can change it after Base has
                     // returned.
                     std::lock_guard lock(mu_);
                     runs_.push_back(path);
                     return version_;
                   }};
  }

  using CenterTest::Make;
  // Declaring this overload would hide the base class's Make that takes options; the
  // using-declaration above keeps both callable.
  std::shared_ptr<Engine> Make() { return Make(Base()); }

  // Digest and size are those of kBody whatever the path, so a path that serves something else, or
  // nothing, gives a validly signed offer that fails at the download. The signature comes last
  // because it is computed over the filled-in offer.
  proto::Upgrade Offer(std::string version = "2.0.0", std::string path = "/dl/r") {
    proto::Upgrade u{.version = std::move(version),
                     .channel = "stable",
                     .url = center_->URL(path),
                     .sha256 = Hex(kBody),
                     .size = static_cast<int64_t>(kBody.size())};
    Sign(u, root_);
    return u;
  }

  // A load error is recorded as a non-fatal failure and an empty State is returned, so the
  // caller's remaining checks still run and the message shows the cause.
  State Load() {
    Result<State> s = LoadState(bin_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : State{};
  }
  // Makes the directory first because SetUp leaves it out. SaveState returns an error that is true
  // on failure, hence ASSERT_FALSE.
  void Save(const State& s) {
    std::filesystem::create_directories(bin_);
    ASSERT_FALSE(SaveState(bin_, s));
  }
  // Looks at the file itself, so that "nothing was written" can be checked without depending on
  // what LoadState makes of a missing file.
  bool StateExists() const { return std::filesystem::exists(bin_ + "/state.json"); }

  // Counting requests by path shows whether an offer was dropped before the network was touched,
  // which the result of Apply alone doesn't tell.
  int Downloads(std::string_view path) const { return Requests(path); }

  tempdir::TempDir dir_;
  std::string self_, bin_;
  std::mutex mu_;
  std::vector<std::string> runs_;                     // guarded by mu_
  VersionRun version_{.output = "2.0.0", .err = {}};  // guarded by mu_
};

// Every road of an offer: its result, the report it leaves (in memory or stored), the block and
// the files left in the bin directory.
TEST_F(Flow, OfferRoads) {
  // A key pair other than root_, so its signature is well formed but doesn't verify against the
  // key in Base.
  Signer stranger = NewSigner();
  center_->Handle("/dl/redirect", fakecenter::Reply::Redirect(302, "https://other.test/dl/r"));
  // The chain request gets a 404 throughout the table, and under that condition the unknown signer
  // must end in bad_signature.
  center_->Handle(std::string(kChainPath), fakecenter::Reply{.status = 404});
  // At most one of soft and stored is set in a row. In this table a stored reason goes together
  // with a blocked URL, since both follow a failed download or version check, while a refusal
  // before the download leaves a soft report and no block. Rows with no error and no install are
  // offers dropped silently, such as a version that isn't newer than the running one.
  struct Case {
    std::string name;
    // Changes the options, the offer (signed again afterwards unless it says) and the
    // directory before the call.
    std::function<void(Options&, proto::Upgrade&, bool& resign)> setup;
    bool installed;
    std::string error;   // a part of the error's text; empty: no error
    std::string soft;    // the reason of the report kept in memory
    std::string stored;  // the reason of the stored report
    bool blocked;        // the offer's URL blocked afterwards
    std::vector<std::string> files;
  } cases[] = {
      {"installed", {}, true, "", "", "", false, {"velmar-agent-2.0.0"}},
      {"version printed with a v",
       [&](Options&, proto::Upgrade&, bool&) { version_.output = "v2.0.0"; },
       true,
       "",
       "",
       "",
       false,
       {"velmar-agent-2.0.0"}},
      {"invalid offer",
       [](Options&, proto::Upgrade& u, bool&) { u.sha256 = "abc"; },
       false,
       "sha256",
       "",
       "",
       false,
       {}},
      {"same version",
       [](Options&, proto::Upgrade& u, bool&) { u.version = "1.0.0"; },
       false,
       "",
       "",
       "",
       false,
       {}},
      {"older version",
       [](Options&, proto::Upgrade& u, bool&) { u.version = "0.9.9"; },
       false,
       "",
       "",
       "",
       false,
       {}},
      {"running version does not compare",
       [](Options& o, proto::Upgrade&, bool&) { o.self.version = "dev"; },
       false,
       "upgrade: cannot compare with running version \"dev\": version: ",
       "",
       "",
       false,
       {}},
      {"version blocked",
       [&](Options&, proto::Upgrade&, bool&) {
         // This blocks the version as a whole, not one URL. The clock stands still during the row,
         // so the one-hour block is still in force when the offer arrives.
         State s{.format = 1};
         s.Block("2.0.0", clock_->Now(), std::chrono::hours(1));
         Save(s);
       },
       false,
       "",
       "",
       "",
       false,
       {}},
      {"running release on probation",
       [&](Options&, proto::Upgrade&, bool&) {
         // Current is the running file and pending names its version, so the running release is
         // itself unconfirmed. A further offer is dropped without an error until that is settled.
         Save(State{.format = 1,
                    .current = Binary{.version = "1.0.0", .path = self_},
                    .pending = Pending{.version = "1.0.0"}});
       },
       false,
       "",
       "",
       "",
       false,
       {}},
      {"installed release awaits the restart",
       [&](Options&, proto::Upgrade&, bool&) {
         // The recorded current is a file other than the running one, which is how an install
         // looks before the restart. The waiting file must survive the dropped offer.
         std::filesystem::create_directories(bin_);
         Touch(bin_ + "/velmar-agent-1.5.0");
         Save(State{.format = 1, .current = Binary{"1.5.0", bin_ + "/velmar-agent-1.5.0"}});
       },
       false,
       "",
       "",
       "",
       false,
       {"velmar-agent-1.5.0"}},
      {"bin directory writable by others",
       [&](Options&, proto::Upgrade&, bool&) {
         std::filesystem::create_directories(bin_);
         // The mode is set by chmod because the umask could strip the write bits from a directory
         // as it is created.
         chmod(bin_.c_str(), 0777);
       },
       false,
       "upgrade: not installing: ",
       "unsafe_bin_dir",
       "",
       false,
       {}},
      {"bin directory cannot be made",
       [&](Options& o, proto::Upgrade&, bool&) {
         // A regular file stands where a parent directory is needed, so creating the directory
         // fails whatever the user's rights, root included.
         Touch(dir_.Path("file"));
         o.bin_dir = dir_.Path("file/bin");
       },
       false,
       "upgrade: not installing: ",
       "unsafe_bin_dir",
       "",
       false,
       {}},
      {"no arch",
       [](Options& o, proto::Upgrade&, bool&) { o.arch = "sparc"; },
       false,
       "upgrade: build has no valid arch",
       "no_arch",
       "",
       false,
       {}},
      {"no release key",
       [](Options& o, proto::Upgrade&, bool&) { o.key.reset(); },
       false,
       "upgrade: build has no release key",
       "no_release_key",
       "",
       false,
       {}},
      {"unknown signer",
       [&](Options&, proto::Upgrade& u, bool& resign) {
         Sign(u, stranger);
         // Without this the loop would sign the offer again with root_ and the stranger's
         // signature would be lost.
         resign = false;
       },
       false,
       "(bad_signature)",
       "bad_signature",
       "",
       false,
       {}},
      {"beta offer to a stable node",
       [](Options&, proto::Upgrade& u, bool&) { u.channel = "beta"; },
       false,
       "upgrade: beta upgrade offered to a stable node",
       "channel_mismatch",
       "",
       false,
       {}},
      {"stable offer to a beta node",
       [](Options& o, proto::Upgrade&, bool&) { o.channel = "beta"; },
       true,
       "",
       "",
       "",
       false,
       {"velmar-agent-2.0.0"}},
      {"URL outside the origin",
       [](Options&, proto::Upgrade& u, bool&) { u.url = "https://other.test/dl/r"; },
       false,
       "upgrade: https://other.test/dl/r is not under ",
       "bad_origin",
       "",
       false,
       {}},
      {"redirect outside the origin",
       [&](Options&, proto::Upgrade& u, bool&) { u.url = center_->URL("/dl/redirect"); },
       false,
       "upgrade: redirect outside the allowed origin: https://other.test/dl/r",
       "",
       "bad_origin",
       true,
       {}},
      {"download 404",
       [&](Options&, proto::Upgrade& u, bool&) { u.url = center_->URL("/dl/missing"); },
       false,
       "upgrade: download HTTP 404",
       "",
       "download_failed",
       true,
       {}},
      {"announced size above the offer's",
       [](Options&, proto::Upgrade& u, bool&) { u.size -= 1; },
       false,
       "upgrade: server announces",
       "",
       "size_mismatch",
       true,
       {}},
      {"digest differs",
       [](Options&, proto::Upgrade& u, bool&) { u.sha256 = Hex("other"); },
       false,
       "upgrade: sha256 mismatch",
       "",
       "sha256_mismatch",
       true,
       {}},
      {"pre-release reported",
       [&](Options&, proto::Upgrade&, bool&) { version_.output = "2.0.0-rc.1"; },
       false,
       "upgrade: new binary reports \"2.0.0-rc.1\" (<nil>), want 2.0.0",
       "",
       "version_mismatch",
       true,
       {}},
      {"version run fails",
       [&](Options&, proto::Upgrade&, bool&) {
         // The run's error has to appear in the message next to the empty output, so that a binary
         // that doesn't start can be told from one with the wrong version.
         version_ = VersionRun{.output = "", .err = errors::New("proc: exit status 1")};
       },
       false,
       "upgrade: new binary reports \"\" (proc: exit status 1), want 2.0.0",
       "",
       "version_mismatch",
       true,
       {}},
      {"state cannot be saved at install",
       [&](Options&, proto::Upgrade&, bool&) {
         // A directory in the place of the state file makes writing it fail even for root. The row
         // expects the error to name the file and no executable to be left behind.
         std::filesystem::create_directories(bin_ + "/state.json");
       },
       false,
       "state.json",
       "",
       "",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the directories and the version answer that an earlier setup
    // changed are put back before the next setup runs.
    std::filesystem::remove_all(bin_);
    std::filesystem::remove_all(dir_.Path("file"));
    version_ = VersionRun{.output = "2.0.0", .err = {}};
    Options o = Base();
    proto::Upgrade offer = Offer();
    bool resign = true;
    // The first row has an empty function, and calling one would throw.
    if (c.setup) c.setup(o, offer, resign);
    // Signing after the setup makes each row fail on its own change and not on a signature that no
    // longer fits.
    if (resign) Sign(offer, root_);
    std::string bin = o.bin_dir;
    std::shared_ptr<Engine> e = Make(o);
    ASSERT_TRUE(e);
    // Taken after the setup, which may have saved a state itself, so that the check below blames
    // Apply only for a file that Apply created.
    bool state_before = StateExists();

    auto [installed, err] = e->Apply(ctx::Background(), offer);
    EXPECT_EQ(installed, c.installed) << err.Message();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
    std::optional<proto::UpgradeReport> report = e->Report();
    // The engine's Report must give the reason wherever the report is kept, so both columns lead
    // to the same check here; where it is kept is checked further down.
    std::string want_reason = c.stored.empty() ? c.soft : c.stored;
    if (want_reason.empty()) {
      EXPECT_FALSE(report) << report->reason;
    } else {
      ASSERT_TRUE(report);
      EXPECT_EQ(report->reason, want_reason);
      EXPECT_EQ(report->outcome, "failed");
      EXPECT_EQ(report->from_version, "1.0.0");
      EXPECT_EQ(report->to_version, "2.0.0");
      // Equality to the millisecond holds because the fake clock doesn't move during Apply.
      EXPECT_EQ(report->at_unix_ms, clock_->Now().UnixMillis());
    }
    // The row with its own bin_dir leaves nothing in bin_ to look at.
    if (bin != bin_) continue;
    Result<State> after = LoadState(bin_);
    if (!c.stored.empty()) {
      ASSERT_TRUE(after && after->report);
      EXPECT_EQ(after->report->reason, c.stored);
    } else if (after) {
      // A soft report must stay in memory and not reach the state file.
      EXPECT_FALSE(after->report);
    }
    if (after) {
      if (c.blocked) {
        EXPECT_TRUE(after->IsBlockedFrom("2.0.0", offer.url, clock_->Now()));
      }
      // The count covers failed URLs and not blocked versions: the row that blocks 2.0.0 as a
      // whole still expects 0 here, while a failed download expects 1.
      EXPECT_EQ(after->FailedURLs("2.0.0", clock_->Now()), c.blocked ? 1 : 0);
    }
    // Roads that end before anything is examined write nothing.
    if (!c.installed && c.stored.empty() && !state_before &&
        c.name != "bin directory cannot be made") {
      EXPECT_FALSE(StateExists());
    }
    EXPECT_EQ(Executables(bin_), c.files);
  }
}

// The previous slot moves from 0.8.0 to the running 1.0.0, so 0.8.0 loses its protection and is
// pruned along with 0.5.0 and the stale download. As 1.0.0 lies outside bin_, the new binary is
// the only one left there.
TEST_F(Flow, InstallRecordsAndPrunes) {
  std::filesystem::create_directories(bin_);
  for (std::string name : {"velmar-agent-0.5.0", "velmar-agent-0.8.0", ".download-stale"}) {
    Touch(bin_ + "/" + name);
  }
  // The odd timestamp and the old version number are easy to recognise, which shows below that the
  // install carried these fields over and didn't write them anew.
  Save(State{.format = 1,
             .previous = Binary{"0.8.0", bin_ + "/velmar-agent-0.8.0"},
             .report = proto::UpgradeReport{.outcome = "failed", .at_unix_ms = 5},
             .requested_rollbacks = {"0.7.0"}});
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  proto::Upgrade offer = Offer();
  auto [installed, err] = e->ApplyFromCenter(ctx::Background(), offer);
  ASSERT_TRUE(installed) << err.Message();
  // The engine records resolved paths. If the temporary directory is reached through a symlink,
  // the plain path would compare unequal.
  std::string path = ResolvePath(bin_) + "/velmar-agent-2.0.0";
  // One run, and of the final name: the version check isn't made on the file's temporary download
  // name.
  EXPECT_EQ(runs_, std::vector<std::string>{path});
  State s = Load();
  int64_t now = clock_->Now().UnixMillis();
  EXPECT_EQ(s.previous, (Binary{"1.0.0", self_}));
  EXPECT_EQ(s.current, (Binary{"2.0.0", path}));
  // The deadline lies 180 s after the install, which is longer than the 120 s health_window in
  // Base. No start of the new binary has been counted yet.
  EXPECT_EQ(s.pending, (Pending{.version = "2.0.0",
                                .from_version = "1.0.0",
                                .sha256 = offer.sha256,
                                .url = offer.url,
                                .deadline_unix_ms = now + 180'000,
                                .starts = 0}));
  // Rollback on request stays open for seven days, 604,800,000 ms from the install.
  EXPECT_EQ(s.rollback_until_unix_ms, now + 7 * 24 * 3600 * 1000LL);
  // The report and the requested rollbacks stay as they were.
  ASSERT_TRUE(s.report);
  EXPECT_EQ(s.report->at_unix_ms, 5);
  EXPECT_EQ(s.requested_rollbacks, std::vector<std::string>{"0.7.0"});
  EXPECT_EQ(Executables(bin_), std::vector<std::string>{"velmar-agent-2.0.0"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(sink_->Has({"INFO", "upgrade installed, restarting", "from=1.0.0", "to=2.0.0"}));
  // Installed and waiting for the restart: the next offer is dropped.
  auto [again, err2] = e->Apply(ctx::Background(), Offer("3.0.0"));
  // 3.0.0 is newer and properly signed, so what stops it is the install that awaits its restart.
  // It is dropped without an error, and the download count stays at 1.
  EXPECT_FALSE(again);
  EXPECT_FALSE(err2);
  EXPECT_EQ(Downloads("/dl/r"), 1);
}

// Three other URLs have failed for 2.0.0, which reaches the limit of 3. The offered /dl/r isn't
// among them, so the refusal rests on the count and not on a block of that URL. Apply takes offers
// from the gateway and honours the limit; ApplyFromCenter doesn't.
TEST_F(Flow, FailedURLsTurnGatewayOffersDown) {
  State s{.format = 1};
  for (std::string u : {"/dl/a", "/dl/b", "/dl/c"}) {
    s.BlockURL("2.0.0", center_->URL(u), clock_->Now(), std::chrono::hours(1));
  }
  Save(s);
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  auto [installed, err] = e->Apply(ctx::Background(), Offer());
  EXPECT_FALSE(installed);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(sink_->Has({"INFO", "upgrade offer turned down", "version=2.0.0", "limit=3"}));
  // The offer is turned down before any request is made.
  EXPECT_EQ(Downloads("/dl/r"), 0);
  // The center's offer is not limited.
  auto [from_center, err2] = e->ApplyFromCenter(ctx::Background(), Offer());
  EXPECT_TRUE(from_center) << err2.Message();
  EXPECT_EQ(Downloads("/dl/r"), 1);
}

// The first failure blocks the URL, the second offer is dropped quietly, and the third is tried
// again once the block has run out. The request count goes 1, 1, 2.
TEST_F(Flow, FailedURLSkippedWithinTheHour) {
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  proto::Upgrade offer = Offer("2.0.0", "/dl/missing");
  auto [first, err] = e->Apply(ctx::Background(), offer);
  EXPECT_THAT(err.Message(), HasSubstr("download HTTP 404"));
  auto [second, err2] = e->Apply(ctx::Background(), offer);
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(Downloads("/dl/missing"), 1);
  // One minute more than the hour, so the block is over whichever way its last instant is counted.
  clock_->Advance(std::chrono::minutes(61));
  auto [third, err3] = e->Apply(ctx::Background(), offer);
  EXPECT_TRUE(err3);
  EXPECT_EQ(Downloads("/dl/missing"), 2);
}

// A refusal is logged as a warning the first time and at debug level when it repeats, so an offer
// sent over and over doesn't fill the log. Another reason counts as new: beta, beta, outside gives
// WARN, DEBUG, WARN.
TEST_F(Flow, RepeatedRefusalLogsAtDebug) {
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  proto::Upgrade beta = Offer();
  beta.channel = "beta";
  Sign(beta, root_);
  proto::Upgrade outside = Offer();
  // The offer isn't signed again after this change, yet bad_origin is expected below: the origin
  // has to be reported ahead of any signature trouble.
  outside.url = "https://other.test/dl/r";
  for (const proto::Upgrade& u : {beta, beta, outside}) {
    auto [installed, err] = e->Apply(ctx::Background(), u);
    EXPECT_TRUE(err);
  }
  std::vector<std::string> lines;
  for (const std::string& l : sink_->Lines()) {
    // The text also matches "upgrade refused again", so the repeated refusal is collected as well.
    if (l.find("upgrade refused") != std::string::npos) lines.push_back(l);
  }
  // Fatal because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("reason=channel_mismatch"));
  EXPECT_THAT(lines[1], HasSubstr("DEBUG"));
  EXPECT_THAT(lines[1], HasSubstr("upgrade refused again"));
  EXPECT_THAT(lines[2], HasSubstr("WARN"));
  EXPECT_THAT(lines[2], HasSubstr("reason=bad_origin"));
}

// The guard's typed error must survive the wrapping on its way out, so that a caller can tell a
// blocked connection from a network fault. In the stored report both fall under download_failed.
TEST_F(Flow, GuardRefusalStaysReachable) {
  checker_->refuse = true;
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  auto [installed, err] = e->Apply(ctx::Background(), Offer());
  EXPECT_FALSE(installed);
  EXPECT_NE(errors::As<netguard::BlockedError>(err), nullptr) << err.Message();
  ASSERT_TRUE(Load().report);
  EXPECT_EQ(Load().report->reason, "download_failed");
  EXPECT_EQ(Executables(bin_), std::vector<std::string>{});
}

TEST_F(Flow, CancelDuringTheDownload) {
  center_->Handle("/dl/hang", fakecenter::Reply{.hang = true});
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([&] {
    // Waiting for the request makes the cancellation land during the download and not before it.
    // If the wait times out, cancel is called all the same, so Apply can't hang and the thread can
    // be joined.
    center_->WaitRequests(1, std::chrono::seconds(30));
    cancel();
  });
  auto [installed, err] = e->Apply(c, Offer("2.0.0", "/dl/hang"));
  canceller.join();
  EXPECT_FALSE(installed);
  // A cancellation says nothing about the offer, so it leaves no report, no block and no partial
  // file, and the same URL can be tried again at once.
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << err.Message();
  EXPECT_FALSE(e->Report());
  EXPECT_FALSE(Load().IsBlockedFrom("2.0.0", center_->URL("/dl/hang"), clock_->Now()));
  EXPECT_EQ(Executables(bin_), std::vector<std::string>{});
}

// A rollback on request runs while a forward download is held; the install then finds the new
// state and drops its download.
TEST_F(Flow, RollbackDuringAHeldDownload) {
  std::filesystem::create_directories(bin_);
  std::string old = ResolvePath(bin_) + "/velmar-agent-0.9.0";
  Touch(old);
  // No current is recorded, so the running executable counts as the one to roll back from. The
  // window is open for another hour.
  Save(State{.format = 1,
             .previous = Binary{"0.9.0", old},
             .rollback_until_unix_ms = clock_->Now().UnixMillis() + 3600'000});
  fixture::HeldReply held;
  center_->Handle("/dl/held", held.Answer(kBody));
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  // Written by the thread and read only after join, so it needs no lock.
  std::pair<bool, Error> forward;
  std::thread t([&] { forward = e->Apply(ctx::Background(), Offer("2.0.0", "/dl/held")); });
  // Once the request has arrived, the forward offer is past its first checks and held in its
  // download, which is the moment the rollback has to meet.
  EXPECT_TRUE(center_->WaitRequests(1, std::chrono::seconds(30)));
  proto::Upgrade back{.version = "0.9.0", .rollback = true};
  // This must return while the download is still held, for the reply is released only afterwards.
  // An engine that kept its lock across the download would block here for as long as the reply is
  // held.
  auto [rolled, err] = e->Apply(ctx::Background(), back);
  EXPECT_TRUE(rolled) << err.Message();
  held.Release();
  t.join();
  // Finding the state changed isn't a failure of the offer: it ends with neither an install nor an
  // error, and its file is removed.
  EXPECT_FALSE(forward.first);
  EXPECT_FALSE(forward.second) << forward.second.Message();
  EXPECT_TRUE(sink_->Has({"INFO", "upgrade superseded during the download, dropped"}));
  State s = Load();
  EXPECT_EQ(s.current, (Binary{"0.9.0", old}));
  EXPECT_EQ(Executables(bin_), std::vector<std::string>{"velmar-agent-0.9.0"});
}

// Reports: which one is announced and what an acknowledgement clears.
TEST_F(Flow, ReportAndClear) {
  const auto at = [](int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  };
  // Offsets in the rows are added to this start, so the stamps of both kinds of report fall on the
  // same fake timeline.
  const int64_t t0 =
      std::chrono::duration_cast<std::chrono::milliseconds>(kStart.time_since_epoch()).count();
  enum Which { kNone, kSoft, kStored, kOther, kAbsent };
  // Acknowledging a report also drops an older one: with soft at 200 and stored at 100, clearing
  // soft empties the state file too. A newer report stays, and so does one of the same time: at
  // 200 and 200, clearing soft leaves stored to be announced next.
  struct Case {
    std::string name;
    int64_t soft_at, stored_at;  // offsets from t0; -1: no such report
    Which announced;             // what Report gives
    Which cleared;               // what the gateway acknowledges
    bool stored_left;
    Which next;  // what Report gives afterwards
  } cases[] = {
      {"stored newer", 100, 200, kStored, kStored, false, kNone},
      {"soft newer", 200, 100, kSoft, kSoft, false, kNone},
      {"equal times: soft wins", 200, 200, kSoft, kSoft, true, kStored},
      {"older soft acknowledged, newer stored stays", 100, 200, kStored, kSoft, true, kStored},
      {"older stored acknowledged, newer soft stays", 200, 100, kSoft, kStored, false, kSoft},
      {"matching neither", 100, 200, kStored, kOther, true, kStored},
      {"none given", 100, 200, kStored, kAbsent, true, kStored},
      {"stored only", -1, 100, kStored, kStored, false, kNone},
      {"nothing", -1, -1, kNone, kAbsent, false, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bin_);
    std::optional<proto::UpgradeReport> stored;
    if (c.stored_at >= 0) {
      stored = proto::UpgradeReport{.from_version = "1.0.0",
                                    .to_version = "1.5.0",
                                    .outcome = "rolled_back",
                                    .reason = "crash_loop",
                                    .at_unix_ms = t0 + c.stored_at};
    }
    Save(State{.format = 1, .report = stored});
    // A new engine for each row, since a soft report lives in the engine's memory and would carry
    // over.
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    std::optional<proto::UpgradeReport> soft;
    if (c.soft_at >= 0) {
      // The soft report takes its time from the clock, so the clock is set before the refusal that
      // creates it. The channel mismatch serves as an easy way to get such a report.
      clock_->SetWall(at(t0 + c.soft_at));
      proto::Upgrade beta = Offer();
      beta.channel = "beta";
      Sign(beta, root_);
      EXPECT_TRUE(e->Apply(ctx::Background(), beta).second);
      soft = proto::UpgradeReport{.from_version = "1.0.0",
                                  .to_version = "2.0.0",
                                  .outcome = "failed",
                                  .reason = "channel_mismatch",
                                  .at_unix_ms = t0 + c.soft_at};
    }
    auto pick = [&](Which w) -> std::optional<proto::UpgradeReport> {
      switch (w) {
        case kSoft:
          return soft;
        case kStored:
          return stored;
        case kOther:
          // Has the same time as the stored report of its row, t0 + 200, but another outcome and
          // no versions. It must clear nothing, so a match on the time alone isn't enough.
          return proto::UpgradeReport{.outcome = "failed", .at_unix_ms = t0 + 200};
        default:
          return std::nullopt;
      }
    };
    EXPECT_EQ(e->Report(), pick(c.announced));
    // No error is expected even when the acknowledgement is absent or matches nothing.
    EXPECT_FALSE(e->ClearReport(pick(c.cleared)));
    EXPECT_EQ(Load().report.has_value(), c.stored_left);
    EXPECT_EQ(e->Report(), pick(c.next));
  }
}

// The answer is true only when the recorded current is the running file and the pending version is
// the running one, with a leading v ignored. Each false row breaks one of these conditions.
TEST_F(Flow, PendingForSelf) {
  std::filesystem::create_directories(bin_);
  // The file exists, so the row that names it as current is false because of its path and not
  // because the file is missing.
  Touch(bin_ + "/velmar-agent-1.0.0");
  struct Case {
    std::string name;
    State state;
    bool want;
  } cases[] = {
      {"on probation",
       {.format = 1, .current = Binary{"1.0.0", self_}, .pending = Pending{.version = "1.0.0"}},
       true},
      {"pending names v-prefixed",
       {.format = 1, .current = Binary{"1.0.0", self_}, .pending = Pending{.version = "v1.0.0"}},
       true},
      {"current is another file",
       {.format = 1,
        .current = Binary{"1.0.0", bin_ + "/velmar-agent-1.0.0"},
        .pending = Pending{.version = "1.0.0"}},
       false},
      {"another version pending",
       {.format = 1, .current = Binary{"1.0.0", self_}, .pending = Pending{.version = "2.0.0"}},
       false},
      {"nothing pending", {.format = 1, .current = Binary{"1.0.0", self_}}, false},
      {"no current", {.format = 1, .pending = Pending{.version = "1.0.0"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save(c.state);
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->PendingForSelf(), c.want);
  }
}

TEST_F(Flow, Confirm) {
  std::filesystem::create_directories(bin_);
  std::string prev = bin_ + "/velmar-agent-0.9.0";
  for (std::string name : {"velmar-agent-0.9.0", "velmar-agent-0.5.0"}) Touch(bin_ + "/" + name);
  // A release on probation with a kept predecessor. The digest and URL are there to be copied into
  // the pin file, and the rollback time is a marker that must come through unchanged.
  State probation{.format = 1,
                  .current = Binary{"1.0.0", self_},
                  .previous = Binary{"0.9.0", prev},
                  .pending = Pending{.version = "1.0.0",
                                     .from_version = "0.9.0",
                                     .sha256 = std::string(64, 'b'),
                                     .url = "https://c.test/dl/x",
                                     .deadline_unix_ms = 1,
                                     .starts = 1},
                  .rollback_until_unix_ms = 77};
  Save(probation);
  std::shared_ptr<Engine> e = Make();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Confirm());
  Result<std::string> pin = fsutil::ReadRegular(dir_.Path("pin"), 4096);
  ASSERT_TRUE(pin);
  // The contents come from the pending record, which the confirmation then removes from the state.
  EXPECT_EQ(*pin, "VERSION=1.0.0\nSHA256=" + std::string(64, 'b') + "\nURL=https://c.test/dl/x\n");
  struct stat st {};
  ASSERT_EQ(stat(dir_.Path("pin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  State s = Load();
  // Only the pending record goes. Current, previous and the rollback time stay, so a confirmed
  // release can still be rolled back on request.
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.current, probation.current);
  EXPECT_EQ(s.previous, probation.previous);
  EXPECT_EQ(s.rollback_until_unix_ms, 77);
  // Confirming also prunes: 0.5.0 is referred to by nothing in the state, while 0.9.0 is the kept
  // previous binary.
  EXPECT_EQ(Executables(bin_), std::vector<std::string>{"velmar-agent-0.9.0"});
  EXPECT_TRUE(sink_->Has({"INFO", "upgrade confirmed", "version=1.0.0"}));

  // A pin path that is a directory cannot be written, even by root: confirmation goes on.
  Save(probation);
  Options o = Base();
  o.pin_file = dir_.Path("pindir");
  std::filesystem::create_directories(o.pin_file);
  std::shared_ptr<Engine> e2 = Make(o);
  ASSERT_TRUE(e2);
  EXPECT_FALSE(e2->Confirm());
  EXPECT_TRUE(sink_->Has({"WARN", "cannot write pin file"}));
  EXPECT_FALSE(Load().pending);
  // A second confirmation has nothing to do and writes nothing.
  struct stat before {};
  ASSERT_EQ(stat((bin_ + "/state.json").c_str(), &before), 0);
  EXPECT_FALSE(e2->Confirm());
  struct stat after {};
  ASSERT_EQ(stat((bin_ + "/state.json").c_str(), &after), 0);
  // A save that replaces the file would normally give it a new inode, so an unchanged number shows
  // that the state wasn't written again.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Flow, Expire) {
  std::filesystem::create_directories(bin_);
  std::string prev = bin_ + "/velmar-agent-0.9.0";
  Touch(prev);
  // Nothing pending: nothing done, nothing written.
  {
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    auto [rolled, err] = e->Expire();
    EXPECT_FALSE(rolled);
    EXPECT_FALSE(err);
    EXPECT_FALSE(StateExists());
  }
  // The pin file goes only if it names the version being rolled back, here 1.0.0, with or without
  // the v. A pin for 0.9.0 is left alone, as that version becomes current.
  struct Case {
    std::string pinned;  // the pin file's version line
    bool pin_left;
  } cases[] = {{"v1.0.0", false}, {"0.9.0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pinned);
    ASSERT_FALSE(fsutil::WriteFileAtomic(dir_.Path("pin"), "VERSION=" + c.pinned + "\n", 0644));
    Save(State{.format = 1,
               .current = Binary{"1.0.0", self_},
               .previous = Binary{"0.9.0", prev},
               .pending = Pending{.version = "1.0.0", .from_version = "0.9.0"},
               .rollback_until_unix_ms = clock_->Now().UnixMillis() + 1000});
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    auto [rolled, err] = e->Expire();
    EXPECT_TRUE(rolled) << err.Message();
    State s = Load();
    EXPECT_EQ(s.current, (Binary{"0.9.0", prev}));
    EXPECT_FALSE(s.pending);
    ASSERT_TRUE(s.report);
    EXPECT_EQ(s.report->outcome, "rolled_back");
    EXPECT_EQ(s.report->reason, "no_welcome");
    // The report's to_version names the release that failed, not the one the node went back to.
    EXPECT_EQ(s.report->to_version, "1.0.0");
    // The rolled-back version is blocked whatever the URL, hence the empty one, and for at least
    // 23 hours, so the same offer can't bring it straight back.
    EXPECT_TRUE(s.IsBlockedFrom("1.0.0", "", clock_->Now().Add(std::chrono::hours(23))));
    EXPECT_EQ(std::filesystem::exists(dir_.Path("pin")), c.pin_left);
    EXPECT_TRUE(sink_->Has({"WARN", "upgrade did not reach the center in time, rolled back"}));
  }
}

// The rollback on request and the cases in which it is ignored.
TEST_F(Flow, RollbackOnRequest) {
  std::filesystem::create_directories(bin_);
  std::string prev = ResolvePath(bin_) + "/velmar-agent-0.9.0";
  std::string cur = ResolvePath(bin_) + "/velmar-agent-1.0.0";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(kStart.time_since_epoch()).count();
  std::vector<std::string> sixteen;
  // Fills the list of requested rollbacks with 0.1.0 to 0.1.15, so that one more goes past its
  // limit.
  for (int i = 0; i < 16; ++i) sixteen.push_back("0.1." + std::to_string(i));
  // The state after an upgrade from 0.9.0 to 1.0.0 that can be rolled back until the given time.
  const auto kept = [&](int64_t until, std::vector<std::string> requested = {}) {
    return State{.format = 1,
                 .current = Binary{"1.0.0", cur},
                 .previous = Binary{"0.9.0", prev},
                 .rollback_until_unix_ms = until,
                 .requested_rollbacks = std::move(requested)};
  };
  // The window's end is exclusive: until now + 1 the rollback still goes through, until now it is
  // refused. A clock before TimeFloor is refused with the same message although the recorded time
  // lies ahead, as such a clock can't show that the window is open. A version already in the
  // requested list isn't rolled back a second time, and a leading v makes no difference there
  // either.
  struct Case {
    std::string name;
    State state;
    bool prev_exists;
    std::chrono::system_clock::time_point clock;
    std::string version;  // the offer's
    bool rolled;
    std::string log;  // a line it writes
  } cases[] = {
      {"rolled back", kept(now + 1), true, kStart, "0.9.0", true, "rolling back on request"},
      // No current recorded: the running executable is the one rolled back.
      {"running executable counts as current",
       {.format = 1, .previous = Binary{"0.9.0", prev}, .rollback_until_unix_ms = now + 1},
       true,
       kStart,
       "v0.9.0",
       true,
       "rolling back on request"},
      {"previous file gone", kept(now + 1), false, kStart, "0.9.0", false,
       "ignoring rollback: no kept binary with that version"},
      {"another version named", kept(now + 1), true, kStart, "0.8.0", false,
       "ignoring rollback: no kept binary with that version"},
      {"clock before the floor", kept(now + 1), true, sysinfo::TimeFloor - std::chrono::hours(1),
       "0.9.0", false, "ignoring rollback: the upgrade is older than the rollback window"},
      {"window over", kept(now), true, kStart, "0.9.0", false,
       "ignoring rollback: the upgrade is older than the rollback window"},
      {"second time", kept(now + 1, std::vector<std::string>{"v1.0.0"}), true, kStart, "0.9.0",
       false, "ignoring rollback: this version was rolled back on request before"},
      {"seventeenth keeps sixteen", kept(now + 1, sixteen), true, kStart, "0.9.0", true,
       "rolling back on request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rollback in an earlier row prunes cur and another row runs without prev, so both files are
    // set up afresh.
    std::filesystem::remove(prev);
    std::filesystem::remove(cur);
    if (c.prev_exists) Touch(prev);
    Touch(cur);
    ASSERT_FALSE(fsutil::WriteFileAtomic(dir_.Path("pin"), "VERSION=1.0.0\n", 0644));
    Save(c.state);
    clock_->SetWall(c.clock);
    std::shared_ptr<Engine> e = Make();
    ASSERT_TRUE(e);
    // The sink keeps the lines of earlier rows, so only those written from here on may count for
    // this one.
    auto before = sink_->Lines().size();
    // A rollback request carries just the version and the flag. It needs no URL, digest or
    // signature, since it returns to a binary already on disk.
    auto [rolled, err] =
        e->Apply(ctx::Background(), proto::Upgrade{.version = c.version, .rollback = true});
    EXPECT_EQ(rolled, c.rolled) << err.Message();
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> lines = sink_->Lines();
    bool logged = false;
    for (auto i = before; i < lines.size(); ++i)
      logged |= lines[i].find(c.log) != std::string::npos;
    EXPECT_TRUE(logged) << c.log;
    State s = Load();
    // An ignored request returns no error and changes nothing: the whole state compares equal and
    // the pin file is still there.
    if (!c.rolled) {
      EXPECT_EQ(s, c.state);
      EXPECT_TRUE(std::filesystem::exists(dir_.Path("pin")));
      continue;
    }
    EXPECT_EQ(s.current, (Binary{"0.9.0", prev}));
    // With previous gone and the window at zero, a repeated request finds nothing to go back to.
    EXPECT_FALSE(s.previous);
    EXPECT_EQ(s.rollback_until_unix_ms, 0);
    ASSERT_TRUE(s.report);
    EXPECT_EQ(s.report->reason, "requested");
    EXPECT_EQ(s.report->to_version, "1.0.0");
    EXPECT_TRUE(s.IsBlockedFrom("1.0.0", "", clock_->Now()));
    std::vector<std::string> want = c.state.requested_rollbacks;
    want.push_back("1.0.0");
    // The list holds sixteen entries and gives up its oldest. From 0.1.0 to 0.1.15 plus 1.0.0,
    // seventeen in all, 0.1.0 is dropped and 1.0.0 stands last.
    if (want.size() > 16) want.erase(want.begin());
    EXPECT_EQ(s.requested_rollbacks, want);
    // The pin file named the rolled-back version.
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("pin")));
    EXPECT_EQ(Executables(bin_), std::vector<std::string>{"velmar-agent-0.9.0"});
  }
}

TEST(PinFile, RemovedOnlyForItsVersion) {
  tempdir::TempDir dir;
  log::Logger quiet = log::Discard();
  // PinVersion returns the version as written, less the surrounding blanks, so "v1.2.0" keeps its
  // v. RemovePinFile ignores the v on either side when it compares. A file without a VERSION line
  // names no version and is left in place.
  struct Case {
    std::string contents;  // empty: no file
    std::string version;
    std::string pinned;
    bool removed;
  } cases[] = {
      {"VERSION=v1.2.0\nSHA256=x\nURL=y\n", "1.2.0", "v1.2.0", true},
      {"  SHA256=x\n VERSION= 1.2.0 \n", "v1.2.0", "1.2.0", true},
      {"VERSION=1.2.0\n", "1.3.0", "1.2.0", false},
      {"SHA256=x\n", "1.2.0", "", false},
      {"", "1.2.0", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    std::string path = dir.Path("pin");
    // Clears the file of the row before, so that the row with empty contents really starts without
    // one.
    std::filesystem::remove(path);
    if (!c.contents.empty()) {
      ASSERT_FALSE(fsutil::WriteFileAtomic(path, c.contents, 0644));
    }
    EXPECT_EQ(PinVersion(path, quiet), c.pinned);
    RemovePinFile(path, c.version, quiet);
    // The file is there afterwards only if the row wrote one and its version didn't match.
    EXPECT_EQ(std::filesystem::exists(path), !c.contents.empty() && !c.removed);
  }
  // No pin file configured: nothing happens.
  RemovePinFile("", "1.2.0", quiet);
}

}  // namespace
}  // namespace velmar::upgrade
