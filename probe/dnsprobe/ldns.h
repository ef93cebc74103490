// ldns for C++ code: without <stdbool.h> first, ldns's common.h defines bool, true and false as
// macros, which breaks the standard library headers included after it.
#pragma once

// clang-format off
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)
#include <ldns/ldns.h>
// clang-format on
