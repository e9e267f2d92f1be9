// bench-links: data_source
// Cost of writing one called read: a fastq record through a writer slot
// (plain and gzip) and the whole processor path with its summary row.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "data_source/FastqProcessor.h"
#include "data_source/FastqWriter.h"
#include "pipeline/ReadHolder1D.h"

namespace {

// Times the output of one 8,000-base read at two depths: a ready-made record written to a writer
// slot, and a called read handed to the processor that also has a summary file. Each benchmark
// works in its own randomly named folder under the system's temporary directory. The folder object
// is declared before the writer or processor, so it is destroyed after them and the files are
// removed only once their user is gone.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("quarro-fastq-bench-" + std::to_string(std::mt19937_64(seed())()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        // With an error code, a failed removal is ignored instead of thrown; an exception leaving
        // a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string Str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::string Bases(std::size_t n) {
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (std::size_t i = 0; i < n; ++i) {
        // A fixed pattern instead of random bases, so gzip gets the same input in every run. It
        // starts ATGGCA: for i = 3, 21 + 1 = 22 and 22 % 4 = 2, which is G.
        s[i] = kBases[(i * 7 + i / 3) % 4];
    }
    return s;
}

void BM_FastqWriterWrite(benchmark::State& state) {
    const bool compress = state.range(0) != 0;
    ScratchFolder dir;
    Common::BasecallFastqWriter writer(dir.Str(), 4000, compress, 1, false);
    const Common::FastQRecord record("@read runid=run", Bases(8000), std::string(8000, '5'));
    for (auto _ : state) {
        writer.Write(0, record, "run", "00_0", dir.Str(), 0);
    }
    // Counts 8,000 bases plus 8,000 quality characters per record. The header and line breaks are
    // left out, and with gzip the figure is still the size before compression.
    state.SetBytesProcessed(state.iterations() * 16000);
}
BENCHMARK(BM_FastqWriterWrite)->Arg(0)->Arg(1);

void BM_FastqProcessorProcessRead(benchmark::State& state) {
    ScratchFolder dir;
    const std::vector<std::string> columns = DataSource::BasecallerSummaryColumns(false, false, false);
    DataSource::FastqProcessor processor(dir.Str(), 4000, false, 1, dir.Str() + "/summary.txt", 7.0f, columns,
                                         false, true, nullptr);
    AsyncCaller::ReadHolder1D read;
    read.info.read_id = "0b5e2c5d-1d4c-4d0f-9d6e-2f0a5e1c3b7a";
    read.info.run_id = "run";
    read.info.filename = "input/file_0.fast5";
    read.info.sampling_rate = 4000.0f;
    read.info.duration = 40000;
    read.model_stride = 5;
    read.sequence = Bases(8000);
    read.qstring = std::string(8000, '5');
    read.mean_qscore = 9.5f;
    for (auto _ : state) {
        // The same read is passed every time, and no item count is set, so the time per iteration
        // is the cost per read.
        processor.ProcessRead(read, 0);
    }
}
BENCHMARK(BM_FastqProcessorProcessRead);

}  // namespace
