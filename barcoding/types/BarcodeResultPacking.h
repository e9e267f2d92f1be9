#pragma once
// The byte form in which one ArrangementDetectResult travels from the basecall
// server to its client: the fields in declaration order, strings ending in a
// zero byte, floats and ints as 4 little-endian bytes, no header or padding.
// A result without an arrangement id packs to an empty buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "barcoding/types/BarcodeResults.h"
#include "common/views/VecView.h"

namespace Barcoding {

using PackedBytes = std::vector<std::uint8_t>;
using PackedView = skua::data_wrappers::VecView<const std::uint8_t>;

PackedBytes PackArrangementDetectResult(const ArrangementDetectResult& result);

// Fills out from the packed bytes. An empty view leaves out unchanged and
// returns true. A buffer that ends inside a field, a string without its
// terminating zero, or an arrangement id that could not safely name a folder
// ("." or "..", or one containing '/' or a control character) is refused: the
// result is false and out is unchanged. Bytes after the last field are
// ignored.
bool UnpackArrangementDetectResult(ArrangementDetectResult& out, const PackedView& bytes);

// Arrangement ids and normalised ids name output folders further down the
// line: false for "." and "..", and for a name holding '/' or a control
// character. The loader of arrangement files refuses such names and the
// unpacker above refuses them from a peer.
bool IsSafeFolderName(const std::string& name);

// Write (or read) one end's three strings, score and index at pos and advance
// pos past them. The writer expects room for the end's full size. The reader
// returns false, leaving end and pos unspecified, when the bytes run out.
void PackBarcodeEndResult(const BarcodeEndResult& end, PackedBytes& buffer, std::size_t& pos);
bool UnpackBarcodeEndResult(BarcodeEndResult& end, const PackedView& bytes, std::size_t& pos);

}  // namespace Barcoding
