/*
 * Wraps a stream so that every call goes to the inner one, and Write also watches the byte count
 * to fire a callback once.
 */
#include "probe/core/first_write.h"

#include <mutex>
#include <utility>

namespace velmar::core {
namespace {

class FirstWriteStream final : public tls::Stream {
 public:
  FirstWriteStream(std::unique_ptr<tls::Stream> s, std::function<void()> written)
      : s_(std::move(s)), written_(std::move(written)) {}

  Result<std::size_t> Read(const ctx::Context& c, std::span<std::uint8_t> buf) override {
    return s_->Read(c, buf);
  }

  tls::Written Write(const ctx::Context& c, std::span<const std::uint8_t> data) override {
    tls::Written w = s_->Write(c, data);
    // An empty written is skipped, since calling it would throw std::bad_function_call. If written
    // throws, once_ stays unset and the next write with bytes calls it again.
    if (w.bytes > 0 && written_) std::call_once(once_, written_);
    return w;
  }

 private:
  std::unique_ptr<tls::Stream> s_;
  std::function<void()> written_;
  std::once_flag once_;
};

}  // namespace

std::unique_ptr<tls::Stream> OnFirstWrite(std::unique_ptr<tls::Stream> s,
                                          std::function<void()> written) {
  return std::make_unique<FirstWriteStream>(std::move(s), std::move(written));
}

}  // namespace velmar::core
