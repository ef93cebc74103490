// The string vocabularies of the gateway link and the center: task kinds, capabilities,
// platforms, architectures, result statuses, error codes and failure reasons.
#pragma once

#include <span>

#include "base/json/json.h"
#include "proto/word.h"

namespace velmar::proto {

struct KindTag {};
struct CapabilityTag {};
struct PlatformTag {};
struct ArchTag {};
struct StatusTag {};
struct ErrorCodeTag {};
struct FailReasonTag {};

// A task kind ("http", "ping", ...).
using Kind = Word<KindTag>;
// A host capability that the hello announces and task kinds require.
using Capability = Word<CapabilityTag>;
// The platform the agent runs on.
using Platform = Word<PlatformTag>;
// A release architecture.
using Arch = Word<ArchTag>;
// The status of a result.
using Status = Word<StatusTag>;
// The code of a refusal, a failed result or a gateway error; unknown codes are carried as given.
using ErrorCode = Word<ErrorCodeTag>;
// The finer cause of a failed or timed-out result. It reads leniently: anything but a JSON
// string reads as the empty reason without an error, so that an unexpected reason never fails
// the record around it.
using FailReason = Word<FailReasonTag>;

inline const Kind kKindHTTP{"http"};
inline const Kind kKindPing{"ping"};
inline const Kind kKindTcping{"tcping"};
inline const Kind kKindDNS{"dns"};
inline const Kind kKindTrace{"trace"};
inline const Kind kKindMtr{"mtr"};
inline const Kind kKindPingStream{"ping_stream"};
inline const Kind kKindTcpingStream{"tcping_stream"};
inline const Kind kKindPollutionProbe{"pollution_probe"};
inline const Kind kKindDoH{"doh"};
inline const Kind kKindDoT{"dot"};
inline const Kind kKindDoQ{"doq"};
inline const Kind kKindTLS{"tls"};

inline const Capability kCapIPv4{"ipv4"};
inline const Capability kCapIPv6{"ipv6"};
inline const Capability kCapICMP4{"icmp4"};
inline const Capability kCapICMP6{"icmp6"};
inline const Capability kCapRawSocket{"raw_socket"};
inline const Capability kCapDNSTCP{"dns_tcp"};
inline const Capability kCapDNSSynthetic{"dns_synthetic"};
inline const Capability kCapTLS{"tls"};
inline const Capability kCapDoH{"doh"};
inline const Capability kCapDoT{"dot"};
inline const Capability kCapDoQ{"doq"};
inline const Capability kCapHTTP3{"http3"};

inline const Platform kPlatformLinux{"linux"};
inline const Platform kPlatformDocker{"docker"};
inline const Platform kPlatformOpenWrt{"openwrt"};
inline const Platform kPlatformMerlin{"merlin"};
inline const Platform kPlatformAndroid{"android"};

inline const Arch kArchAmd64{"amd64"};
inline const Arch kArchArm64{"arm64"};
inline const Arch kArchArmv7{"armv7"};
inline const Arch kArchArmv6{"armv6"};
inline const Arch kArchMipsSoftfloat{"mips_softfloat"};
inline const Arch kArchMipsleSoftfloat{"mipsle_softfloat"};
inline const Arch kArchMips64{"mips64"};
inline const Arch kArchMips64le{"mips64le"};
inline const Arch kArchRiscv64{"riscv64"};
inline const Arch kArch386{"386"};

inline const Status kStatusOk{"ok"};
inline const Status kStatusFailed{"failed"};
inline const Status kStatusTimeout{"timeout"};
inline const Status kStatusCancelled{"cancelled"};
inline const Status kStatusRejected{"rejected"};

// Codes of acks and results.
inline const ErrorCode kCodeNodeBusy{"node_busy"};
inline const ErrorCode kCodeNodeLimitReached{"node_limit_reached"};
inline const ErrorCode kCodeTimeout{"timeout"};
inline const ErrorCode kCodeUnsupported{"unsupported"};
inline const ErrorCode kCodeInvalidParams{"invalid_params"};
inline const ErrorCode kCodeBlockedByPolicy{"blocked_by_policy"};
inline const ErrorCode kCodeInternal{"internal"};
// The probes' failure codes.
inline const ErrorCode kCodeDNSFailed{"dns_failed"};
inline const ErrorCode kCodeConnectFailed{"connect_failed"};
inline const ErrorCode kCodeConnectRefused{"connect_refused"};
inline const ErrorCode kCodeTLSFailed{"tls_failed"};
inline const ErrorCode kCodeHTTPFailed{"http_failed"};
// Codes of the gateway's error frames that the connect loop reacts to.
inline const ErrorCode kCodeAuthFailed{"auth_failed"};
inline const ErrorCode kCodeNodeDisabled{"node_disabled"};
inline const ErrorCode kCodeProtocolVersion{"protocol_version"};
inline const ErrorCode kCodeDuplicateSession{"duplicate_session"};

// The 13 task kinds in their fixed order.
std::span<const Kind> AllKinds();

// The 10 release architectures in their fixed order.
std::span<const Arch> AllArches();

// True exactly for the 13 task kinds (case-sensitive).
bool Valid(const Kind& k);

// True exactly for the 10 release architectures (case-sensitive).
bool Valid(const Arch& a);

}  // namespace velmar::proto

namespace velmar::json {

template <>
struct Codec<proto::FailReason> {
  static bool IsEmpty(const proto::FailReason& r) { return r.value.empty(); }
  static Error Write(Writer& w, const proto::FailReason& r) {
    w.String(r.value);
    return {};
  }
  static Error Read(ValueRef r, proto::FailReason& out) {
    if (r.type() != Type::kString || r.GetStringInto(out.value)) out.value.clear();
    return {};
  }
};

}  // namespace velmar::json
