#pragma once
// Cuts a detected barcode off one end of a read. The sequence and its
// quality string are cut together; a cut never takes the last base.

#include <cstdint>
#include <string>

namespace Common {

class BarcodeTrimmer {
public:
    // How many characters of a request of `length` may be cut: a negative
    // request cuts nothing, one that would take the whole read keeps its
    // first (or last) base. Both cases are logged on the info channel. Throws
    // std::runtime_error when the two strings differ in length.
    static int CheckTrimLengthValid(int length, const std::string& sequence, const std::string& qstring);

    // Cuts begin_index + found_length + extra_bases characters (clamped) off
    // the front and returns that request, clamping not applied. An empty read
    // is left alone.
    static int TrimFrontBarcode(int begin_index, int found_length, int extra_bases, std::string& sequence,
                                std::string& qstring);

    // Cuts extra_bases + window_length - rear_index characters (clamped) off
    // the rear and returns that request. An empty read is left alone.
    static int TrimRearBarcode(int window_length, int rear_index, int extra_bases, std::string& sequence,
                               std::string& qstring);
};

}  // namespace Common
