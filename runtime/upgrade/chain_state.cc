// The release key chain as the upgrader holds it: the stored file, the center's copy, the walk and
// merge of the two, and the signature check of an offer against the keys accepted now.
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <charconv>

#include "keys/merge.h"
#include "proto/signing.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/upgrade/engine.h"
#include "runtime/upgrade/paths.h"
#include "runtime/upgrade/state.h"

namespace velmar::upgrade {

namespace urls = boost::urls;

namespace {

// The Android rule of the safe-path check starts at this data root.
constexpr std::string_view kAndroidDataDir = "/data";

// t was attempted within the last hour; a clock set back behind t allows the next at once.
bool FetchedWithin(const clock::Time& t, const clock::Time& now) {
  // A zero time means no attempt has been made yet, so the first fetch is never held back.
  if (t.IsZero()) return false;
  std::chrono::nanoseconds since = clock::Sub(now, t);
  if (since.count() < 0) return false;
  return since < kChainRefreshEvery;
}

}  // namespace

// Replaces the trust state and tells whether its serialized proofs differ from the previous ones,
// which FetchAndMerge uses to decide whether to save. Call it with chain_.mu held. Proofs that
// cannot be serialized count as an empty string. Everything taken from t is read before t is moved
// away.
bool Engine::ChainState::Set(keys::Trust t) {
  Result<std::string> bytes = keys::MarshalChain(t.Proofs());
  std::string now = bytes ? *std::move(bytes) : std::string();
  bool changed = now != proofs;
  keys::Chain p = t.Proofs();
  // A chain with no links and no revocations leaves known false; VerifySignature then skips the
  // refresh for an offer that already verifies.
  known = !p.links.empty() || !p.revoked.empty();
  trust = std::move(t);
  proofs = std::move(now);
  return changed;
}

crypto::ByteView Engine::RootKey() const {
  if (!o_.key) return {};
  return crypto::ByteView(o_.key->bytes);
}

std::string Engine::AndroidRoot() const {
  return o_.platform == proto::kPlatformAndroid ? std::string(kAndroidDataDir) : std::string();
}

// One matching key is enough, and an empty list verifies nothing. The check takes this node's own
// platform and arch, not values read from the offer.
bool Engine::VerifyAny(const std::vector<crypto::PublicKey>& keys,
                       const proto::Upgrade& offer) const {
  return std::any_of(keys.begin(), keys.end(), [&](const crypto::PublicKey& k) {
    return proto::VerifyUpgrade(crypto::ByteView(k.bytes), offer, o_.platform, o_.arch);
  });
}

// Gives whether the offer verifies now, and whether a chain is known. The keys are copied under
// the lock and the signatures are checked after it is released, so slow verification does not
// block a merge.
std::pair<bool, bool> Engine::Accepts(const proto::Upgrade& offer) {
  clock::Time now = o_.clock->Now();
  std::vector<crypto::PublicKey> keys;
  bool known = false;
  {
    std::lock_guard lock(chain_.mu);
    keys = chain_.trust.Accepted(now.wall, Trusted(now));
    known = chain_.known;
  }
  return {VerifyAny(keys, offer), known};
}

// Checks the offer with the keys at hand, refreshes the chain where that could change the answer,
// then checks again. Success is an empty reason with no error; a cancelled context gives an empty
// reason with an error, so callers must look at the error and not only at the reason.
std::pair<std::string, Error> Engine::VerifySignature(const ctx::Context& c,
                                                      const proto::Upgrade& offer) {
  auto [ok, known] = Accepts(offer);
  Error refresh_err;
  // An offer that fails may be signed by a key the node has not learned of yet. One that passes is
  // rechecked when a chain is known, since a newer copy may revoke its key. A failed refresh does
  // not reject an offer that the held keys still accept.
  if (!ok || known) {
    refresh_err = RefreshChain(c, !ok);
    if (c.Done()) return {"", c.Err()};
    std::tie(ok, known) = Accepts(offer);
  }
  if (ok) return {"", Error()};

  keys::Trust trust;
  bool conflict = false;
  {
    std::lock_guard lock(chain_.mu);
    trust = chain_.trust;
    conflict = chain_.conflict;
  }
  std::string reason(kReasonBadSignature);
  // Revocation is reported ahead of a conflict when both hold, and the plain bad signature reason
  // is left for when neither does.
  if (trust.HeadRevoked() || VerifyAny(trust.Revoked(), offer)) {
    reason = kReasonKeyRevoked;
  } else if (conflict) {
    reason = kReasonKeyConflict;
  }
  Error err = errors::Errorf("upgrade: signature does not verify with an accepted release key ({})",
                             reason);
  if (refresh_err) {
    err = errors::Errorf("{}; the release key chain could not be fetched: {}", err, refresh_err);
  }
  return {reason, err};
}

// Two limits apply: an ordinary refresh counts from the last attempt of any kind, a forced one
// only from the last forced attempt. Say an ordinary fetch runs at 10:00. A bad signature at 10:10
// still fetches, an ordinary refresh at 10:20 is skipped, and so is a second bad signature at
// 10:30. A skipped refresh returns no error. Callers that waited on fetch_mu see the times set by
// the one before them, so they do not repeat its fetch.
Error Engine::RefreshChain(const ctx::Context& c, bool force) {
  std::lock_guard fetch(chain_.fetch_mu);
  clock::Time now = o_.clock->Now();
  {
    std::lock_guard lock(chain_.mu);
    if (FetchedWithin(force ? chain_.failed_at : chain_.any_at, now)) return Error();
    // Set before the fetch, so a failed attempt also uses up the interval and an unreachable
    // center is not asked for every offer.
    chain_.any_at = now;
    if (force) chain_.failed_at = now;
  }
  auto [fetched, err] = FetchAndMerge(c);
  if (err) {
    o_.log->Warn("cannot fetch the release key chain", "err", err);
  } else if (!fetched) {
    o_.log->Info("the center has no release key chain");
  }
  return err;
}

void Engine::RefreshChainPeriodic(const ctx::Context& c) {
  if (!o_.key) return;
  // A fetch already under way does the same work, so this round is dropped instead of queued
  // behind it.
  std::unique_lock fetch(chain_.fetch_mu, std::try_to_lock);
  if (!fetch.owns_lock()) return;
  {
    std::lock_guard lock(chain_.mu);
    // Only any_at moves: a bad signature right after a periodic fetch may still force its own.
    chain_.any_at = o_.clock->Now();
  }
  auto [fetched, err] = FetchAndMerge(c);
  // A cancelled run is neither a failure nor a success, so the counter stays as it was.
  if (c.Done()) return;
  int failures = 0;
  {
    std::lock_guard lock(chain_.mu);
    // Counts failures in a row; a center that answers without a chain also resets it to zero.
    chain_.periodic_failures = err ? chain_.periodic_failures + 1 : 0;
    failures = chain_.periodic_failures;
  }
  if (err) {
    o_.log->Warn("periodic release key chain fetch failed", "failures", failures, "err", err);
  } else if (fetched) {
    o_.log->Debug("periodic release key chain fetch done");
  } else {
    o_.log->Debug("periodic release key chain fetch: the center has none");
  }
}

// The flag is true once a fetched chain has been merged; false without an error means the center
// has none. Both callers hold fetch_mu, and chain_.mu is taken only after the download, so offers
// can be checked while the network is slow.
std::pair<bool, Error> Engine::FetchAndMerge(const ctx::Context& c) {
  Result<std::optional<keys::Chain>> got = FetchChain(c);
  if (!got) return {false, got.error()};
  if (!*got) return {false, Error()};

  std::lock_guard lock(chain_.mu);
  // The kept chain first: the center may extend what this node follows, never replace it.
  std::vector<keys::Chain> chains{chain_.kept, **got};
  keys::Trust trust = keys::Walk(RootKey(), o_.key_next, chains);
  chain_.conflict = trust.Conflict();
  if (chain_.conflict) {
    o_.log->Warn(
        "the center's release key chain forks from the one this node keeps; keeping its own");
  }
  // Set gets a copy because trust is still needed below. An unchanged result skips both the update
  // of the kept chain and the write to disk.
  if (chain_.Set(trust)) {
    chain_.kept = keys::KeepChain(chain_.kept, trust);
    if (Result<std::string> bytes = keys::MarshalChain(chain_.kept)) {
      o_.log->Info("release key chain updated", "keys", trust.Path().size(), "revoked",
                   trust.Revoked().size(), "head_revoked", trust.HeadRevoked());
      SaveChain(*bytes);
    }
  }
  return {true, Error()};
}

Result<std::optional<keys::Chain>> Engine::FetchChain(const ctx::Context& c) const {
  urls::result<urls::url_view> origin = urls::parse_uri(o_.allowed_origin);
  if (!origin) {
    return Fail(errors::Errorf("upgrade: release key chain: {}", origin.error().message()));
  }
  // Only the scheme and host with its port: a path, query or user of the origin are not ours.
  std::string url = std::string(origin->scheme()) + "://" +
                    std::string(origin->encoded_host_and_port()) + std::string(kChainPath);
  if (!AllowedURL(url)) {
    return Fail(errors::Errorf("upgrade: release key chain: {} is not under {}/dl/", url,
                               o_.allowed_origin));
  }
  // The limit covers reading the body as well as the request, since the cancel runs only when the
  // function returns.
  auto [fc, cancel] = ctx::WithTimeout(c, t_.chain_fetch_limit);
  struct Cancel {
    ctx::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) return Fail(req.error());
  Result<http::Client> client = DownloadClient();
  if (!client) return Fail(client.error());
  struct CloseIdle {
    const http::Client& c;
    ~CloseIdle() { c.CloseIdle(); }
  } close_idle{*client};

  Result<http::Response> resp = client->Do(fc, *std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) return std::optional<keys::Chain>();
  if (resp->status != 200) {
    return Fail(errors::Errorf("upgrade: release key chain: HTTP {}", resp->status));
  }
  constexpr std::int64_t kMax = keys::kMaxChainBytes;
  // An early refusal that saves the download. A missing or malformed length is passed over,
  // because the read loop enforces the limit by itself.
  if (std::string_view cl = resp->headers.Get("Content-Length"); !cl.empty()) {
    std::int64_t announced = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), announced);
    if (ec == std::errc() && end == cl.data() + cl.size() && announced > kMax) {
      return Fail(errors::Errorf("upgrade: release key chain: {} bytes announced, at most {}",
                                 announced, kMax));
    }
  }
  std::string body;
  std::vector<std::uint8_t> buf(16384);
  while (static_cast<std::int64_t>(body.size()) <= kMax) {
    // Reads at most one byte past the limit, which is enough to tell a full body from an oversized
    // one. Were kMax 100000 and 98304 bytes already read, want would be 1697; filling it gives
    // 100001 bytes and the check after the loop fails.
    std::size_t want = std::min<std::size_t>(buf.size(), kMax + 1 - body.size());
    Result<std::size_t> n = resp->body.Read(std::span(buf.data(), want));
    if (!n) return Fail(errors::Errorf("upgrade: release key chain: {}", n.error()));
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  resp->body.Close();
  if (static_cast<std::int64_t>(body.size()) > kMax) {
    return Fail(errors::Errorf("upgrade: release key chain: more than {} bytes", kMax));
  }
  Result<keys::Chain> chain = keys::ParseChain(body);
  if (!chain) return Fail(chain.error());
  return std::optional<keys::Chain>(*std::move(chain));
}

// A missing, unreadable or malformed file leaves an empty kept chain, and the walk then starts
// from the configured keys alone.
void Engine::LoadChain() {
  keys::Chain kept;
  if (std::optional<std::string> bytes = ReadChainFile()) {
    Result<keys::Chain> parsed = keys::ParseChain(*bytes);
    if (parsed) {
      kept = *std::move(parsed);
    } else {
      o_.log->Warn("ignoring the stored release key chain", "err", parsed.error());
    }
  }
  std::lock_guard lock(chain_.mu);
  chain_.kept = std::move(kept);
  std::vector<keys::Chain> chains{chain_.kept};
  (void)chain_.Set(keys::Walk(RootKey(), o_.key_next, chains));
}

std::optional<std::string> Engine::ReadChainFile() const {
  if (o_.state_dir.empty() || !o_.key) return std::nullopt;
  Result<std::string> dir = SafeDir(o_.state_dir, AndroidRoot());
  if (!dir) {
    // A directory or file that does not exist yet is normal before the first save, so only other
    // errors are logged.
    if (!fsutil::IsNotExist(dir.error())) {
      o_.log->Warn("not reading the release key chain: the state directory is not safe", "dir",
                   o_.state_dir, "err", dir.error());
    }
    return std::nullopt;
  }
  Result<std::string> data =
      ReadOwnFile(*dir + "/" + std::string(kChainFile), keys::kMaxChainBytes);
  if (!data) {
    if (!fsutil::IsNotExist(data.error())) {
      o_.log->Warn("not reading the stored release key chain", "err", data.error());
    }
    return std::nullopt;
  }
  return *std::move(data);
}

// Failures are logged and not returned: the merged chain stays in force in memory.
void Engine::SaveChain(const std::string& bytes) const {
  if (o_.state_dir.empty()) return;
  Result<std::string> dir = SafeDir(o_.state_dir, AndroidRoot());
  if (!dir) {
    o_.log->Warn("release key chain kept in memory only: the state directory is not safe", "dir",
                 o_.state_dir, "err", dir.error());
    return;
  }
  std::string path = *dir + "/" + std::string(kChainFile);
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path is refused as not regular.
  // ENOENT is the ordinary first save.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      o_.log->Warn("release key chain kept in memory only: not a regular file", "path", path,
                   "mode", ModeString(st.st_mode));
      return;
    }
  } else if (errno != ENOENT) {
    o_.log->Warn("release key chain kept in memory only", "path", path, "err",
                 fsutil::PathErr("lstat", path, errno, "upgrade"));
    return;
  }
  if (Error err = fsutil::WriteFileAtomic(path, bytes, 0600)) {
    o_.log->Warn("release key chain kept in memory only", "path", path, "err", err);
  }
}

// Fingerprints of the keys accepted now, in the order the trust state gives them, at most
// kMaxReleaseKeys.
std::vector<std::string> Engine::ReleaseKeys() {
  clock::Time now = o_.clock->Now();
  std::vector<crypto::PublicKey> keys;
  {
    std::lock_guard lock(chain_.mu);
    keys = chain_.trust.Accepted(now.wall, Trusted(now));
  }
  std::vector<std::string> out;
  for (const crypto::PublicKey& k : keys) {
    std::string fp = keys::Fingerprint(k);
    // Repeats are dropped before the limit is tested, so they do not take the place of a distinct
    // key.
    if (std::find(out.begin(), out.end(), fp) != out.end()) continue;
    out.push_back(std::move(fp));
    if (out.size() == kMaxReleaseKeys) break;
  }
  return out;
}

}  // namespace velmar::upgrade
