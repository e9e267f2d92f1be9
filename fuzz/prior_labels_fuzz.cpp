// fuzz-links: data_source
// Arbitrary bytes as the earlier single-read call of a paired-read strand:
// a move table with the fastq text of its call, and an event table whose
// row layout and "model_state" field come from the input too. Every input
// must end in labels within 0..63 or a clean exception.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "data_api/DataSet.h"
#include "data_api/views/DataView.h"
#include "data_source/FileDataHandlerMD.h"

namespace {

using DataSource::FileDataHandlerMD;
using skua::data_wrappers::DataType;

// An event table held in memory.
class MemoryDataSet : public DataAPI::DataSet {
public:
    void GetData(skua::data_wrappers::DataView& view) override {
        if (view.format != format) {
            throw std::runtime_error("Data to be read does not match format of dataset.");
        }
        if (!rows.empty()) {
            std::memcpy(view.data, rows.data(), rows.size());
        }
    }
    std::vector<std::uint8_t> rows;
};

FileDataHandlerMD& Handler() {
    static FileDataHandlerMD* handler = [] {
        auto* made = new FileDataHandlerMD(5, 1, nullptr, nullptr);
        made->NoMoreData();
        return made;
    }();
    return *handler;
}

void CheckLabels(const FileDataHandlerMD::PriorReadInfo& prior) {
    for (const std::int32_t label : prior.labels) {
        if (label < 0 || label > 63) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const bool reverse = (data[0] & 1) != 0;
    const bool events = (data[0] & 2) != 0;
    FileDataHandlerMD::PriorReadInfo prior;
    prior.stride = data[1] % 4;  // 0: taken from the duration
    prior.duration = data[2];
    data += 3;
    size -= 3;
    try {
        if (!events) {
            // Moves up to the first 0xFF, then the fastq text.
            std::vector<std::uint8_t> moves;
            std::size_t at = 0;
            while (at < size && data[at] != 0xFF && moves.size() < 4096) {
                moves.push_back(data[at++] % 8);
            }
            const std::string fastq(reinterpret_cast<const char*>(data) + std::min(at + 1, size),
                                    size - std::min(at + 1, size));
            Handler().ComputeMoveLabels(moves, fastq, prior, reverse);
        } else {
            // Row size, field offset and width, field type, then the rows.
            if (size < 4) {
                return 0;
            }
            MemoryDataSet table;
            table.format.type = DataType::Table;
            table.format.element_size = data[0] % 16;
            const std::uint64_t offset = data[1] % 16;
            const std::uint64_t width = data[2] % 16;
            const DataType type = (data[3] & 1) != 0 ? DataType::FixedString : DataType::Int32;
            table.format.fields = {{"model_state", type, width, offset}};
            data += 4;
            size -= 4;
            if (table.format.element_size != 0) {
                table.format.count = size / table.format.element_size;
            }
            table.rows.assign(data, data + table.format.count * table.format.element_size);
            Handler().ComputePriorLabels(table, prior, reverse);
        }
        CheckLabels(prior);
    } catch (const std::exception&) {
    }
    return 0;
}
