// Pieces shared by the files of this component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/crypto/bytes.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/netip/netip.h"

namespace velmar::centerapi::internal {

// The most of an outside text (a message, a URL, a field) that a text made here shows, and of
// a code or an id, as the gateway session cuts its remote texts.
inline constexpr std::size_t kMaxRemoteText = 512;
inline constexpr std::size_t kMaxRemoteCode = 64;

// text cut to at most n bytes without splitting a UTF-8 character.
std::string Cut(std::string_view text, std::size_t n = kMaxRemoteText);

// err itself, or when its text is longer than kMaxRemoteText bytes, an error wrapping it whose
// text is cut: for causes from other components that quote what the center sent.
errors::Error Cut(const errors::Error& err);

// The scheme is "wss", the host is not empty and there is no user information.
bool WssURL(std::string_view text);

// The body up to limit bytes; what lies beyond is left unread.
Result<std::string> ReadAtMost(http::Body& body, std::size_t limit);

}  // namespace velmar::centerapi::internal
