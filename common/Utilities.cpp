/*
 * Formats text, tidies type names, relates paths, converts between base letters and codes, and
 * asks the system for its memory size. The helpers share no changing state: the lookup tables are
 * built once on first use and only read afterwards. kBases fixes the code order for both
 * directions, and the complement table for codes relies on that same order.
 */
#include "common/Utilities.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <cxxabi.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>

namespace Common {

namespace {

constexpr std::size_t kStackBufferSize = 1024;
const char kBases[] = "ACGT";

// Continues after the inserted text, so a replacement that contains `find` ("signed" to "signed ")
// is not matched again. `find` must not be empty: an empty string matches at every position and
// the loop would not end.
void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement) {
    std::size_t pos = 0;
    while ((pos = text.find(find, pos)) != std::string::npos) {
        text.replace(pos, find.size(), replacement);
        pos += replacement.size();
    }
}

const std::array<char, 256>& ComplementTable() {
    static const std::array<char, 256> table = [] {
        std::array<char, 256> t{};
        t.fill('X');
        t['A'] = 'T';
        t['T'] = 'A';
        t['C'] = 'G';
        t['G'] = 'C';
        return t;
    }();
    return table;
}

}  // namespace

std::string StringFormatV(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs a copy taken beforehand.
    va_copy(copy, args);
    char buffer[kStackBufferSize];
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (length < 0) {
        va_end(copy);
        throw std::runtime_error(std::string("Could not format text with format '") + format + "'.");
    }
    // The length leaves out the closing NUL: 1023 characters still fit, 1024 take the heap path.
    if (static_cast<std::size_t>(length) < sizeof(buffer)) {
        va_end(copy);
        return std::string(buffer);
    }
    std::unique_ptr<char[]> large(new char[static_cast<std::size_t>(length) + 1]);
    const int second = std::vsnprintf(large.get(), static_cast<std::size_t>(length) + 1, format, copy);
    va_end(copy);
    if (second < 0) {
        throw std::runtime_error(std::string("Could not format text with format '") + format + "'.");
    }
    return std::string(large.get());
}

std::string StringFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        std::string result = StringFormatV(format, args);
        va_end(args);
        return result;
    } catch (...) {
        va_end(args);
        throw;
    }
}

std::string PrettyTypeName(const char* mangledName) {
    int status = 0;
    // The demangler allocates with malloc, hence free as the deleter. A name it cannot decode goes
    // on to the tidying as it came.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangledName, nullptr, nullptr, &status), std::free);
    const std::string name = (status == 0 && demangled) ? demangled.get() : mangledName;
    return TidyTypeName(name);
}

// Order matters: with the blanks gone first, the later patterns can be written without them.
// "std::vector<float, std::allocator<float> >" becomes "vector<float,allocator<float>>" and then
// "vector<float>".
std::string TidyTypeName(std::string name) {
    ReplaceAll(name, " ", "");
    ReplaceAll(name, "std::", "");
    ReplaceAll(name, "class", "");
    ReplaceAll(name, "struct", "");
    ReplaceAll(name, ",allocator<float>", "");
    ReplaceAll(name, ",allocator<int>", "");
    ReplaceAll(name, ",allocator<char>", "");
    // Needs the char allocator removed first, and in turn prepares the match for the string
    // allocator below.
    ReplaceAll(name, "basic_string<char,char_traits<char>>", "string");
    ReplaceAll(name, ",allocator<string>", "");
    // Puts back the blank lost above: "unsignedint" becomes "unsigned int".
    ReplaceAll(name, "signed", "signed ");
    return name;
}

// Compares element by element without touching the disk, so links are not resolved. "/a/b/c"
// against "/a/d/" shares "/" and "a", goes up once for "d" and gives "../b/c"; equal paths give an
// empty string.
std::string MakeRelativePath(std::string path, std::string base) {
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) {
        base.pop_back();
    }
    const boost::filesystem::path p(path);
    const boost::filesystem::path b(base);
    auto pIt = p.begin();
    auto bIt = b.begin();
    while (pIt != p.end() && bIt != b.end() && pIt->string() == bIt->string()) {
        ++pIt;
        ++bIt;
    }
    boost::filesystem::path result;
    for (; bIt != b.end(); ++bIt) {
        result /= "..";
    }
    for (; pIt != p.end(); ++pIt) {
        result /= *pIt;
    }
    return result.string();
}

std::string RemoveWhitespace(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The "C" locale's set, spelled out so that no locale can change it.
        const bool space = u == ' ' || (u >= '\t' && u <= '\r');
        if (!space) {
            out += c;
        }
    }
    return out;
}

std::string ReverseComplement(const std::string& sequence) {
    const auto& table = ComplementTable();
    std::string result;
    result.reserve(sequence.size());
    for (auto it = sequence.rbegin(); it != sequence.rend(); ++it) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        result += table[static_cast<unsigned char>(*it)];
    }
    return result;
}

// With a count of 0 the pointer is not read, so an empty vector's data() may be null.
std::string CodesToBases(const std::int8_t* codes, std::size_t count) {
    std::string bases(count, '-');
    for (std::size_t i = 0; i < count; ++i) {
        const std::int8_t code = codes[i];
        bases[i] = (code >= 0 && code <= 3) ? kBases[code] : 'N';
    }
    return bases;
}

std::string CodesToBases(const std::vector<std::int8_t>& codes) {
    return CodesToBases(codes.data(), codes.size());
}

std::vector<std::int32_t> BasesToCodes(const std::string& sequence) {
    static const std::array<std::int32_t, 256> table = [] {
        std::array<std::int32_t, 256> t{};
        t.fill(-1);
        // Stops at 4 so that the closing NUL of kBases stays unmapped.
        for (int i = 0; i < 4; ++i) {
            t[static_cast<unsigned char>(kBases[i])] = i;
            t[static_cast<unsigned char>(std::tolower(kBases[i]))] = i;
        }
        return t;
    }();
    std::vector<std::int32_t> codes;
    codes.reserve(sequence.size());
    for (const char c : sequence) {
        codes.push_back(table[static_cast<unsigned char>(c)]);
    }
    return codes;
}

std::vector<std::int8_t> ReverseComplementCodes(const std::vector<std::int8_t>& codes) {
    // Code c pairs with 3 - c, as A, C, G, T are 0 to 3: {0, 1, -1} becomes {-1, 2, 3}.
    static const std::array<std::int8_t, 4> table = {3, 2, 1, 0};
    std::vector<std::int8_t> result;
    result.reserve(codes.size());
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        const std::int8_t code = *it;
        result.push_back((code >= 0 && code <= 3) ? table[static_cast<std::size_t>(code)] : -1);
    }
    return result;
}

std::string TruncateText(const std::string& text, std::int32_t maxLength) {
    if (maxLength < 0) {
        return std::string();
    }
    const auto max = static_cast<std::size_t>(maxLength);
    if (max >= text.size()) {
        return text;
    }
    // Too short for the dots: the first characters alone.
    if (max < 3) {
        return text.substr(0, max);
    }
    // The dots count towards the limit: "abcdefgh" cut to 5 gives "ab...".
    return text.substr(0, max - 3) + "...";
}

std::string FormatFloat(float value, std::int32_t precision) {
    std::ostringstream stream;
    stream.setf(std::ios::fixed, std::ios::floatfield);
    stream.setf(std::ios::showpoint);
    stream.precision(precision < 0 ? 0 : precision);
    stream << value;
    std::string text = stream.str();
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos && !text.empty() && text.back() == '0') {
        // Keeps one digit after the point: "2.500" becomes "2.5" and "7.00" becomes "7.0".
        while (text.size() > dot + 2 && text.back() == '0') {
            text.pop_back();
        }
    }
    // A small negative value, such as -0.01 at precision 1, rounds to "-0.0".
    if (text == "-0.0") {
        text = "0.0";
    }
    return text;
}

std::uint64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    // Both factors are widened before multiplying, so the product does not overflow where long has
    // 32 bits.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace Common
