/*
 * Builds the upgrade engine and brings an offered release from its URL to an executable file in
 * the binary directory. New fills in missing options and loads the key chain before anyone else
 * can see the engine. Download gets its client from DownloadClient, whose hooks lead back into the
 * engine: GuardedDial opens the connections and AllowedURL tests redirect targets. The body is
 * hashed while it goes to a temporary file, which gets its final name only once size and digest
 * match. Failures come back as a short reason together with the error.
 */
#include "runtime/upgrade/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "base/net/resolver.h"
#include "base/proc/proc.h"
#include "base/text/ascii.h"
#include "netguard/resolve.h"
#include "runtime/fsutil/fsutil.h"
#include "runtime/upgrade/paths.h"
#include "runtime/upgrade/state.h"

namespace velmar::upgrade {

namespace urls = boost::urls;

// Empty tag for the constructor: make_shared has to call that constructor itself, and New hands it
// the tag.
struct Engine::Private {};

namespace {

// o with the engine's own version runner when it has none; the runner is bound to the engine
// that holds these options.
Options WithRunner(Options o, const Engine* e) {
  if (!o.run_version) {
    // The engine is still being constructed here, so the pointer is only stored. The runner must
    // not be called after the engine is gone.
    o.run_version = [e](const ctx::Context& c, const std::string& path) {
      return e->RunVersion(c, path);
    };
  }
  return o;
}

}  // namespace

Engine::Engine(const Private&, Options o, Tuning t) : o_(WithRunner(std::move(o), this)), t_(t) {}

Result<std::shared_ptr<Engine>> New(Options o, Tuning t) {
  // Every release download passes the target guard: without one there is nothing to build.
  if (!o.checker) return Fail(errors::New("upgrade: no target guard for downloads"));
  if (!o.http) {
    http::Options defaults;
    defaults.timeout = std::chrono::minutes(15);
    o.http = http::Client(std::move(defaults));
  }
  o.clock = clock::OrSystem(std::move(o.clock));
  if (!o.log) o.log = log::Default();
  // Zero and negative windows both mean the default of two minutes.
  if (o.health_window <= std::chrono::nanoseconds(0)) o.health_window = std::chrono::seconds(120);
  // realpath fails when the directory does not exist, and the path then stays as given. On success
  // it allocates the result, hence the free.
  if (char* real = realpath(o.bin_dir.c_str(), nullptr)) {
    o.bin_dir = real;
    free(real);
  }
  auto e = std::make_shared<Engine>(Engine::Private{}, std::move(o), t);
  // Runs before the engine is returned, so no other thread can ask for keys while the chain is
  // still loading.
  e->LoadChain();
  return e;
}

std::string MaskPassword(std::string_view raw) {
  urls::result<urls::url> u = urls::parse_uri_reference(raw);
  if (!u || !u->has_password()) return std::string(raw);
  u->set_password("xxxxx");
  return std::string(u->buffer());
}

namespace {

// The port as written, "443" when none is.
std::string PortOf(const urls::url_view& u) {
  // The default fits https alone, so AllowedURL tests the scheme before it compares ports. An
  // explicit 443 and a missing port then count as equal.
  std::string p(u.port());
  return p.empty() ? "443" : p;
}

bool HTTPSWithoutUser(const urls::url_view& u) {
  return u.scheme_id() == urls::scheme::https && !u.has_userinfo();
}

// "host:port" with the host in brackets for IPv6.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    // An IPv6 address has colons of its own, so the bracket and the colon are searched for
    // together. Without brackets the last colon splits, and "center:8443" gives "center" and 8443.
    std::size_t end = address.find("]:");
    if (end == std::string_view::npos) {
      return Fail(errors::Errorf("upgrade: address {:?}: missing port", address));
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(errors::Errorf("upgrade: address {:?}: missing port", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  std::uint16_t n = 0;
  // The whole text has to be a number that fits 16 bits: "80x" stops early, 65536 is out of range,
  // and an empty port fails as well.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) {
    return Fail(errors::Errorf("upgrade: address {:?}: bad port", address));
  }
  return std::pair{std::string(host), n};
}

// Removes the temporary file on every way out; after the rename it finds nothing.
struct TempFile {
  std::string path;
  fsutil::File file;
  ~TempFile() {
    // On the good path Download has already closed the file and checked the result, so an error
    // here has nothing left to tell.
    errors::Ignore(file.Close());
    if (!path.empty()) (void)unlink(path.c_str());
  }
};

// Makes up to four attempts, and only a name already taken leads to another. The file lies in the
// target directory so that the later rename stays within one file system.
Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    std::array<std::uint8_t, 8> suffix;
    if (Error err = crypto::RandomBytes(suffix)) return Fail(err);
    std::string path = dir + "/" + std::string(kDownloadPrefix) + crypto::HexEncode(suffix);
    // O_EXCL ensures that the file is new, and mode 0600 keeps it from being run until Download
    // has the whole body.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto t = std::make_unique<TempFile>();
      t->path = std::move(path);
      t->file = fsutil::File(fd);
      return t;
    }
    if (errno != EEXIST || attempt == 3) {
      return Fail(fsutil::PathErr("create", path, errno, "upgrade"));
    }
  }
}

// write may take fewer bytes than asked: if 40000 of 65536 are taken, the loop goes on with the
// remaining 25536. An interrupted call is repeated.
Error WriteAll(const TempFile& t, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(t.file.fd(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fsutil::PathErr("write", t.path, errno, "upgrade");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Error();
}

Downloaded Failed(std::string_view reason, Error err) {
  return Downloaded{.reason = std::string(reason), .err = std::move(err)};
}

}  // namespace

// Only scheme, host and port of the configured origin count; its path is ignored. An origin that
// does not parse or is not https refuses every URL.
bool Engine::AllowedURL(std::string_view raw) const {
  urls::result<urls::url_view> u = urls::parse_uri(raw);
  urls::result<urls::url_view> origin = urls::parse_uri(o_.allowed_origin);
  if (!u || !origin) return false;
  if (!HTTPSWithoutUser(*u) || !HTTPSWithoutUser(*origin)) return false;
  std::string host = u->host();
  if (host.empty() || !text::EqualFold(host, origin->host())) return false;
  if (PortOf(*u) != PortOf(*origin)) return false;
  // Decoded first, so that "%2e%2e" and "%2f" climb no further than the dots and slashes they
  // stand for.
  return CleanPath(u->path()).starts_with("/dl/");
}

// Resolves the host itself and dials the address it got back, so the name is not looked up a
// second time between the guard's answer and the connection.
Result<net::Socket> Engine::GuardedDial(const ctx::Context& c, std::string_view network,
                                        std::string_view address) const {
  Result<std::pair<std::string, std::uint16_t>> hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  std::shared_ptr<const netguard::Resolver> resolver =
      o_.resolver ? o_.resolver : std::shared_ptr<const netguard::Resolver>(net::DefaultResolver());
  net::Dialer dialer = netguard::Dialer(o_.checker);
  auto dial = [&](const netip::Addr& ip) {
    // Each attempt has its own limit, so a slow IPv4 try does not use up the time of the IPv6 one.
    // The caller's context still bounds both.
    auto [dc, cancel] = ctx::WithTimeout(c, t_.connect_limit);
    Result<net::Socket> s = dialer.Dial(dc, network, netip::AddrPort(ip, port));
    cancel();
    return s;
  };

  Result<netip::Addr> ip = netguard::Resolve(c, *o_.checker, *resolver, host, 0);
  if (!ip) return Fail(ip.error());
  Result<net::Socket> s = dial(*ip);
  if (s) return s;
  // A host whose IPv4 path is broken may still be reached over IPv6; a refusal of the guard
  // is final.
  if (!ip->Is4() || c.Done() || netguard::IsBlocked(s.error())) return s;
  Result<netip::Addr> ip6 = netguard::Resolve(c, *o_.checker, *resolver, host, 6);
  // With no usable IPv6 address the error of the first dial is returned, since it tells why the
  // host was not reached.
  if (!ip6) return s;
  Result<net::Socket> s6 = dial(*ip6);
  if (s6) return s6;
  return Fail(errors::Errorf("{}\n{}", s.error(), s6.error()));
}

Result<http::Client> Engine::DownloadClient() const {
  http::Options opts = o_.http->options();
  // The engine outlives the downloads and chain fetches that use this client.
  const Engine* e = this;
  // Our client never proxies, so replacing the dial function guards every connection.
  opts.dialer = net::Dialer{};
  opts.dial = [e](const ctx::Context& c, std::string_view network, std::string_view address) {
    return e->GuardedDial(c, network, address);
  };
  // Copied before opts.redirect is replaced, as the new policy calls it.
  http::RedirectPolicy configured = opts.redirect;
  opts.redirect = [e, configured](const http::Request& next,
                                  std::span<const http::Request> via) -> Error {
    // The origin test first: a tenth redirect that leaves the origin is reported as leaving it.
    if (!e->AllowedURL(next.url)) {
      // ErrRedirectOutside is wrapped so that Download can recognise it and report a bad origin
      // instead of a plain download failure.
      return errors::Errorf("{}: {}", ErrRedirectOutside, MaskPassword(next.url));
    }
    // A configured policy takes the place of the count limit below, but not of the origin test
    // above.
    if (configured) return configured(next, via);
    if (static_cast<int>(via.size()) >= kMaxRequests) {
      return errors::Errorf("upgrade: stopped after {} redirects", kMaxRequests);
    }
    return Error();
  };
  return http::Client(std::move(opts));
}

// On success the result holds the final path. On failure it holds a reason and an error, and
// TempFile removes whatever was written.
Downloaded Engine::Download(const ctx::Context& c, const proto::Upgrade& offer) const {
  std::string dir = ResolvePath(o_.bin_dir);
  auto [dc, cancel] = ctx::WithTimeout(c, t_.download_limit);
  struct Cancel {
    ctx::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  Result<http::Request> req = http::NewRequest("GET", offer.url);
  if (!req) return Failed(kReasonDownloadFailed, req.error());
  Result<http::Client> client = DownloadClient();
  if (!client) return Failed(kReasonDownloadFailed, client.error());
  // No connection of a download outlives it.
  struct CloseIdle {
    // Declared after the client and before the response, so it is destroyed between them: the
    // response is gone by then and the reference is still valid.
    const http::Client& c;
    ~CloseIdle() { c.CloseIdle(); }
  } close_idle{*client};

  Result<http::Response> resp = client->Do(dc, *std::move(req));
  if (!resp) {
    bool outside = errors::Is(resp.error(), ErrRedirectOutside);
    return Failed(outside ? kReasonBadOrigin : kReasonDownloadFailed, resp.error());
  }
  if (resp->status != 200) {
    return Failed(kReasonDownloadFailed, errors::Errorf("upgrade: download HTTP {}", resp->status));
  }
  // An early refusal that saves the transfer. A missing, unreadable or too small length passes
  // here, because the bytes received are counted below.
  if (std::string_view cl = resp->headers.Get("Content-Length"); !cl.empty()) {
    std::int64_t announced = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), announced);
    if (ec == std::errc() && end == cl.data() + cl.size() && announced > offer.size) {
      return Failed(
          kReasonSizeMismatch,
          errors::Errorf("upgrade: server announces {} bytes, want {}", announced, offer.size));
    }
  }

  Result<std::unique_ptr<TempFile>> made = CreateTemp(dir);
  if (!made) return Failed(kReasonDownloadFailed, made.error());
  std::unique_ptr<TempFile> tmp = *std::move(made);
  crypto::SHA256 sha;
  std::int64_t got = 0;
  // One byte more than offered is enough to notice a body that is too long. For a size of 1000 the
  // loop stops at 1001 even if 5000 bytes are coming, and the size test then fails.
  const std::int64_t limit = offer.size + 1;
  std::vector<std::uint8_t> buf(1 << 16);
  Error copy_err;
  while (got < limit) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - got));
    Result<std::size_t> n = resp->body.Read(std::span(buf.data(), want));
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = WriteAll(*tmp, buf.data(), *n)) {
      copy_err = err;
      break;
    }
    sha.Update(crypto::ByteView(buf.data(), *n));
    got += static_cast<std::int64_t>(*n);
  }
  resp->body.Close();
  // fchmod is not subject to the umask, so the mode is exactly 0755.
  if (!copy_err && fchmod(tmp->file.fd(), 0755) != 0) {
    copy_err = fsutil::PathErr("chmod", tmp->path, errno, "upgrade");
  }
  // The content has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!copy_err && fsync(tmp->file.fd()) != 0) {
    copy_err = fsutil::PathErr("sync", tmp->path, errno, "upgrade");
  }
  // Closing can still report a failed write, so its result counts. Linux also refuses to execute a
  // file that is open for writing.
  Error close_err = tmp->file.Close();
  if (!copy_err && close_err) copy_err = close_err;
  if (copy_err) return Failed(kReasonDownloadFailed, copy_err);

  if (got != offer.size) {
    return Failed(kReasonSizeMismatch,
                  errors::Errorf("upgrade: got {} bytes, want {}", got, offer.size));
  }
  // The texts are compared exactly, so the offer's digest has to use the letter case that
  // HexEncode writes.
  if (crypto::HexEncode(sha.Finish()) != offer.sha256) {
    return Failed(kReasonSHA256Mismatch, errors::New("upgrade: sha256 mismatch"));
  }
  std::string dest = dir + "/" + std::string(kBinaryPrefix) + offer.version;
  // The rename replaces an earlier file of the same version in one step; a process running that
  // file keeps the old content.
  if (rename(tmp->path.c_str(), dest.c_str()) != 0) {
    return Failed(kReasonDownloadFailed, fsutil::PathErr("rename", tmp->path, errno, "upgrade"));
  }
  return Downloaded{.path = dest};
}

}  // namespace velmar::upgrade

namespace velmar::upgrade {

VersionRun Engine::RunVersion(const ctx::Context& c, const std::string& path) const {
  // The release runs in the agent's own environment, as the agent itself would start it.
  std::vector<std::string> env;
  // environ itself may be null, for example after clearenv, so the pointer is tested before the
  // entry.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // Both the running time and the amount of output are bounded, so a release that hangs or floods
  // its output cannot hold up the engine.
  Result<std::string> out =
      proc::Run(c, path, {"version"}, env, t_.version_limit, kMaxVersionOutput);
  if (!out) return VersionRun{.err = out.error()};
  return VersionRun{.output = std::string(text::TrimSpace(*out))};
}

}  // namespace velmar::upgrade
