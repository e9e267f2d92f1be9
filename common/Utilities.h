#pragma once
// Small text, path and base-code helpers shared by the programs.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// printf-style formatting into a string. The result ends at the first NUL
// that the formatting produced. Throws when the format cannot be applied.
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringFormatV(const char* format, va_list args);

// A readable type name from a mangled one (as typeid(...).name() gives it).
std::string PrettyTypeName(const char* mangledName);
// Strips "std::", "class", "struct", blanks and the common allocators.
std::string TidyTypeName(std::string name);

// `path` relative to `base` ("../" for every element of the base that the
// two do not share); trailing separators of the base are ignored.
std::string MakeRelativePath(std::string path, std::string base);

// The text without the characters isspace accepts in the "C" locale.
std::string RemoveWhitespace(std::string text);

// Reverse complement; every byte other than A, C, G, T becomes 'X'.
std::string ReverseComplement(const std::string& sequence);

// Codes 0..3 to "ACGT"; any other code gives 'N'.
std::string CodesToBases(const std::vector<std::int8_t>& codes);
std::string CodesToBases(const std::int8_t* codes, std::size_t count);

// "ACGT" (either case) to 0..3, anything else to -1.
std::vector<std::int32_t> BasesToCodes(const std::string& sequence);
// Reverse complement of codes 0..3; any other code gives -1.
std::vector<std::int8_t> ReverseComplementCodes(const std::vector<std::int8_t>& codes);

// At most `maxLength` characters, the last three "..." when shortened.
std::string TruncateText(const std::string& text, std::int32_t maxLength);

// Fixed notation without superfluous trailing zeros ("2.5", "7.0", "0.0").
std::string FormatFloat(float value, std::int32_t precision);

// The machine's physical memory in bytes (0 when the system does not say).
std::uint64_t PhysicalMemoryBytes();

}  // namespace Common
