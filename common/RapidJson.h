#pragma once
// The JSON library, for model files and raw-read metadata. Release 1.1
// grows its internal stacks by adding to a null pointer before the first
// allocation ("null + n", only compared, never dereferenced), which clang's
// pointer-overflow check reports on every parse; newer releases compare
// sizes instead. The check is switched off for the library's own functions
// only, so every user includes the library through this header.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
