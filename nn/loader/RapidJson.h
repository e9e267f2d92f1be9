#pragma once
// The JSON library for model documents. Its internal stack computes
// "null + n" on its first push (a comparison, never a dereference), which
// clang's pointer-overflow check reports on every parse; newer releases of
// the library compare sizes instead. The check is switched off for the
// library's own functions only.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
