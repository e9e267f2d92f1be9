#pragma once
// Quoting for the shell commands the tests build to run a program.

#include <string>

namespace quarro_test {

// `text` as one word of the shell, whatever it holds.
inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace quarro_test
