// The licence texts compiled into the executable: one gzip archive ("legal.gz") holding
// LICENSE, NOTICE and THIRD_PARTY_NOTICES, separated by single NUL bytes.
#pragma once

#include <array>
#include <span>
#include <string>

#include "base/errors/errors.h"

namespace velmar::cmd {

// The three texts of a compressed archive, in order; an error when it does not decompress or
// does not hold exactly three texts.
Result<std::array<std::string, 3>> Unpack(std::span<const unsigned char> gz);

// The texts of the compiled-in archive, unpacked once on first use by any of them. A broken
// archive is a broken build: the process stops with "legal: the embedded legal.gz: ...".
const std::string& License();
const std::string& Notice();
const std::string& ThirdPartyNotices();

}  // namespace velmar::cmd
