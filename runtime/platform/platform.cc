/*
 * Maps a platform name to its fixed directories and limits, and works out which platform a host
 * is. For picks the directories and passes them to Server or Router, which add the limits their
 * group shares. Detect uses For to decide whether a name from the environment is known, then tries
 * marker files in a fixed order, and ends with Linux, so it has an answer for every host.
 */
#include "runtime/platform/platform.h"

#include <array>

#include "runtime/fsutil/fsutil.h"

namespace velmar::platform {

namespace {

using std::chrono::minutes;

// The values are given by position in Profile's field order, and five of them are strings, so a
// swapped pair would still compile. The buffer is 8 << 20 = 8388608 bytes.
Profile Server(proto::Platform p, std::string config, std::string settings, std::string state,
               std::string run, std::string bin) {
  return Profile{std::move(p),      false,
                 std::move(config), std::move(settings),
                 std::move(state),  std::move(run),
                 std::move(bin),    16,
                 8 << 20,           0,
                 minutes(5)};
}

Profile Router(proto::Platform p, std::string config, std::string settings, std::string state,
               std::string run, std::string bin) {
  return Profile{std::move(p),      true,
                 std::move(config), std::move(settings),
                 std::move(state),  std::move(run),
                 std::move(bin),    4,
                 1 << 20,           48,
                 minutes(30)};
}

// An empty root leaves rel relative to the working directory. Trailing slashes are dropped first,
// so "/" and "etc" give "/etc", and "/mnt//" and "jffs" give "/mnt/jffs".
std::string Join(const std::string& root, std::string_view rel) {
  if (root.empty()) return std::string(rel);
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace

Result<Profile> For(std::string_view name) {
  if (name == proto::kPlatformLinux.view()) {
    return Server(proto::kPlatformLinux, "/var/lib/velmar", "/etc/velmar", "/var/lib/velmar",
                  "/run/velmar", "/var/lib/velmar/bin");
  }
  if (name == proto::kPlatformDocker.view()) {
    return Server(proto::kPlatformDocker, "/data", "/data", "/data", "/data/run", "/data/bin");
  }
  if (name == proto::kPlatformOpenWrt.view()) {
    return Router(proto::kPlatformOpenWrt, "/etc/velmar", "/etc/velmar", "/etc/velmar/state",
                  "/tmp/velmar", "/tmp/velmar/bin");
  }
  if (name == proto::kPlatformMerlin.view()) {
    return Router(proto::kPlatformMerlin, "/jffs/addons/velmar", "/jffs/addons/velmar",
                  "/jffs/addons/velmar/state", "/tmp/velmar", "/jffs/addons/velmar/bin");
  }
  if (name == proto::kPlatformAndroid.view()) {
    Profile p = Server(proto::kPlatformAndroid, "/data/adb/velmar", "/data/adb/velmar",
                       "/data/adb/velmar/state", "/data/adb/velmar/run", "/data/adb/velmar/bin");
    // Android takes the server limits except this one: 4 tasks instead of 16.
    p.default_max_concurrency = 4;
    return p;
  }
  return Fail(errors::Errorf("platform: unknown platform {:?}", name));
}

proto::Platform Detect(const std::string& root, const Getenv& getenv) {
  // Calling an empty std::function throws, so a missing getenv skips the override.
  if (getenv) {
    std::string env = getenv("VLM_PLATFORM");
    if (!env.empty()) {
      if (auto p = For(env)) return p->platform;
    }
  }
  auto exists = [&](std::string_view rel) { return fsutil::Exists(Join(root, rel)); };
  // The first match wins, so the order matters: a container whose image carries the OpenWrt
  // release file is still docker.
  if (exists(".dockerenv")) return proto::kPlatformDocker;
  if (exists("etc/openwrt_release")) return proto::kPlatformOpenWrt;
  // A jffs directory alone is not enough; an nvram program must be there too.
  if (exists("jffs") && (exists("usr/sbin/nvram") || exists("bin/nvram"))) {
    return proto::kPlatformMerlin;
  }
  if (exists("system/build.prop") &&
      (exists("system/bin/app_process64") || exists("system/bin/app_process32") ||
       exists("system/bin/app_process"))) {
    return proto::kPlatformAndroid;
  }
  return proto::kPlatformLinux;
}

}  // namespace velmar::platform
