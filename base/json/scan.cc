#include "base/json/scan.h"

#include <simdjson.h>

namespace velmar::json::detail {

// The scan runs on simdjson::internal::dom_parser_implementation, whose members and contract
// (stage1, structural_indexes with room past the last entry) are not part of simdjson's public
// interface. Check them against a new release before moving this pin.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0 &&
                  simdjson::SIMDJSON_VERSION_REVISION == 1,
              "json: the structural scan was written for simdjson 3.0.1");
static_assert(kScanPadding == simdjson::SIMDJSON_PADDING);
static_assert(kMaxScanInput == simdjson::SIMDJSON_MAXSIZE_BYTES - simdjson::SIMDJSON_PADDING);

struct Scanner::Impl {
  std::unique_ptr<simdjson::internal::dom_parser_implementation> parser;
  size_t max_depth = 0;
  simdjson::error_code last = simdjson::SUCCESS;
};

Scanner::Scanner() : impl_(std::make_unique<Impl>()) {}
Scanner::~Scanner() = default;

ScanFault Scanner::Reserve(size_t capacity, size_t max_depth) {
  impl_->parser.reset();
  impl_->max_depth = max_depth;
  impl_->last = simdjson::get_active_implementation()->create_dom_parser_implementation(
      capacity, max_depth, impl_->parser);
  if (impl_->last) {
    impl_->parser.reset();
    return ScanFault::kOther;
  }
  return ScanFault::kNone;
}

size_t Scanner::Capacity() const { return impl_->parser ? impl_->parser->capacity() : 0; }

size_t Scanner::Bytes() const {
  if (!impl_->parser) return 0;
  // The index has an entry per input byte and a few more; the depth tables hold a position
  // and a flag per level.
  return (impl_->parser->capacity() + 72) * sizeof(uint32_t) + impl_->max_depth * 9;
}

void Scanner::Release() { impl_->parser.reset(); }

ScanFault Scanner::Scan(const char* buf, size_t len) {
  impl_->last = impl_->parser->stage1(reinterpret_cast<const uint8_t*>(buf), len,
                                      simdjson::stage1_mode::regular);
  switch (impl_->last) {
    case simdjson::SUCCESS:
      return ScanFault::kNone;
    case simdjson::EMPTY:
      return ScanFault::kEmpty;
    case simdjson::UTF8_ERROR:
      return ScanFault::kUTF8;
    case simdjson::UNESCAPED_CHARS:
      return ScanFault::kControlChar;
    case simdjson::UNCLOSED_STRING:
      return ScanFault::kUnclosedString;
    default:
      return ScanFault::kOther;
  }
}

uint32_t* Scanner::Indexes() { return impl_->parser->structural_indexes.get(); }

uint32_t Scanner::Count() const { return impl_->parser->n_structural_indexes; }

const char* Scanner::FaultText() const { return simdjson::error_message(impl_->last); }

}  // namespace velmar::json::detail
