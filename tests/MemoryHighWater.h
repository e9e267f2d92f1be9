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
    static std::uint64_t Field(const std::string& name) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(name, 0) == 0) {
                std::istringstream fields(line.substr(name.size()));
                std::uint64_t kilobytes = 0;
                fields >> kilobytes;
                return kilobytes * 1024;
            }
        }
        return 0;
    }

    std::uint64_t marked_ = 0;
};

}  // namespace quarro_test
