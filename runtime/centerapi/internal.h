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

// The scheme is "wss", the host is not empty and there is no user information.
bool WssURL(std::string_view text);

// The body up to limit bytes; what lies beyond is left unread.
Result<std::string> ReadAtMost(http::Body& body, std::size_t limit);

}  // namespace velmar::centerapi::internal
