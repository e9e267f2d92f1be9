#pragma once
// The peak resident memory of this process since a mark, from /proc: a test
// whose point is that some input costs little memory marks, runs it and
// reads how far the peak rose. Marking resets the kernel's high-water mark
// (VmHWM) to the memory resident now, so what earlier tests of the process
// took does not hide what this one takes.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace quarro_test {

// A memory field of a /proc status file ("VmHWM:", "VmRSS:"), in bytes; 0
// when it cannot be read.
inline std::uint64_t StatusBytes(const std::string& statusFile, const std::string& field) {
    std::ifstream status(statusFile);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream fields(line.substr(field.size()));
            std::uint64_t kilobytes = 0;
            fields >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

class MemoryHighWater {
public:
    MemoryHighWater() { Mark(); }

    // False when the kernel does not let the mark be reset (the rise is then
    // measured from the earlier peak, which can only understate it).
    bool Mark() {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.close();
        marked_ = Field("VmHWM:");
        return static_cast<bool>(clear);
    }

    // How far the peak rose above the mark, in bytes.
    std::uint64_t Rise() const {
        const std::uint64_t peak = Field("VmHWM:");
        return peak > marked_ ? peak - marked_ : 0;
    }

private:
    static std::uint64_t Field(const std::string& name) { return StatusBytes("/proc/self/status", name); }

    std::uint64_t marked_ = 0;
};

}  // namespace quarro_test
