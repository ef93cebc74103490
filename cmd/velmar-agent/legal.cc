/*
 * Inflates the gzip archive linked into the executable, cuts it at NUL bytes into three texts, and
 * prints them for the licenses command. CmdLicenses and the accessors reach the data through
 * Texts, which keeps the unpacked result for the life of the process. Unpack holds no state and
 * returns its failures; Texts turns them into an abort.
 */
#include "cmd/velmar-agent/legal.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text/quote.h"
#include "cmd/velmar-agent/cli.h"

// Generated at build time from the texts at the top of the source tree.
extern "C" const unsigned char velmar_legal_gz[];
extern "C" const unsigned long velmar_legal_gz_size;

namespace velmar::cmd {

Result<std::array<std::string, 3>> Unpack(std::span<const unsigned char> gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a plain zlib stream
  // fails as invalid data.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Fail(errors::New("legal: gzip: cannot initialise"));
  }
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string all;
  int rc = Z_OK;
  char buf[16384];
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // With its input used up, inflate makes no progress and returns Z_BUF_ERROR; breaking out
      // lets the shared inflateEnd run before the truncation is reported.
      if (rc == Z_BUF_ERROR) break;  // input ended inside the stream
      std::string why = zs.msg != nullptr ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return Fail(errors::Errorf("legal: gzip: {}", why));
    }
    all.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(errors::New("legal: gzip: unexpected end of data"));

  std::array<std::string, 3> texts;
  size_t parts = 1, start = 0;
  // i runs one past the last byte so that the end closes the final text: "a\0b\0c" (5 bytes) is
  // cut at 1, 3 and 5, giving 3 parts. A trailing NUL would open a fourth, empty part and fail the
  // count below; parts past the third are counted but not stored.
  for (size_t i = 0; i <= all.size(); ++i) {
    if (i < all.size() && all[i] != '\0') continue;
    if (parts <= texts.size()) texts[parts - 1] = all.substr(start, i - start);
    if (i < all.size()) ++parts;
    start = i + 1;
  }
  if (parts != texts.size()) {
    return Fail(errors::Errorf("legal: legal.gz does not hold exactly {} texts", texts.size()));
  }
  return texts;
}

namespace {

const std::array<std::string, 3>& Texts() {
  static std::once_flag once;
  static std::array<std::string, 3> texts;
  std::call_once(once, [] {
    Result<std::array<std::string, 3>> t =
        Unpack(std::span(velmar_legal_gz, static_cast<size_t>(velmar_legal_gz_size)));
    if (!t) {
      std::fprintf(stderr, "legal: the embedded legal.gz: %s\n", t.error().Message().c_str());
      std::abort();
    }
    texts = std::move(*t);
  });
  return texts;
}

}  // namespace

const std::string& License() { return Texts()[0]; }
const std::string& Notice() { return Texts()[1]; }
const std::string& ThirdPartyNotices() { return Texts()[2]; }

int CmdLicenses(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  if (!args.empty()) {
    fmt::print(err, "licenses: unexpected argument {}\n", text::Quote(args.front()));
    return kExitConfig;
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"LICENSE", &License()},
      {"NOTICE", &Notice()},
      {"THIRD_PARTY_NOTICES", &ThirdPartyNotices()}};
  bool first = true;
  for (const auto& [name, body] : texts) {
    if (!first) std::fputc('\n', out);
    first = false;
    fmt::print(out, "==> {} <==\n{}", name, *body);
    // Ends a text that lacks a final newline, so the next header starts a fresh line.
    if (body->empty() || body->back() != '\n') std::fputc('\n', out);
  }
  std::fflush(out);
  return kExitOK;
}

}  // namespace velmar::cmd
