#include "alignment/Minimap2Layer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <minimap.h>
#include <mmpriv.h>

// The library's per-thread mapping buffer. Its definition is private to the
// library; the repetition length it keeps for the last read is what the
// command line writes as the "rl" tag, so the layer reads it the same way.
// Layout of libminimap2 2.24.
struct mm_tbuf_s {
    void* km;
    int rep_len, frag_gap;
};

struct Minimap2IndexData {
    mm_idx_t* index = nullptr;  // null for a sequence file without records
    mm_idxopt_t indexOptions{};
    mm_mapopt_t mapOptions{};
    std::vector<Minimap2Sequence> sequences;
};

namespace {

// minimap2's command line builds an index on three threads by default; the
// index is the same for any count.
constexpr int kIndexThreads = 3;
constexpr char kIndexMagic[4] = {'M', 'M', 'I', '\2'};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct ReaderCloser {
    void operator()(mm_idx_reader_t* reader) const { mm_idx_reader_close(reader); }
};
using Reader = std::unique_ptr<mm_idx_reader_t, ReaderCloser>;

struct IndexDestroyer {
    void operator()(mm_idx_t* index) const { mm_idx_destroy(index); }
};
using IndexPointer = std::unique_ptr<mm_idx_t, IndexDestroyer>;

// The library reads an index file without checking its reads: a truncated
// or damaged file would fill its tables from whatever the failed reads left
// behind. So an index file is walked first and taken only when its counts
// describe exactly one index part that ends with the file.
bool IsWholeSinglePartIndex(const char* path) {
    File file(std::fopen(path, "rb"));
    struct stat info {};
    if (!file || ::fstat(::fileno(file.get()), &info) != 0 || info.st_size < 0) {
        return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t position = 0;
    auto read = [&](void* target, std::uint64_t bytes) {
        if (size - position < bytes || std::fread(target, 1, bytes, file.get()) != bytes) {
            return false;
        }
        position += bytes;
        return true;
    };
    auto skip = [&](std::uint64_t count, std::uint64_t width) {
        if (count > (size - position) / width) {
            return false;
        }
        position += count * width;
        return std::fseek(file.get(), static_cast<long>(position), SEEK_SET) == 0;
    };

    char magic[4];
    std::uint32_t header[5];  // w, k, b, n_seq, flag
    if (!read(magic, 4) || std::memcmp(magic, kIndexMagic, 4) != 0 || !read(header, sizeof header)) {
        return false;
    }
    const std::uint32_t bucketBits = header[2];
    const std::uint32_t sequenceCount = header[3];
    const std::uint32_t flag = header[4];
    if (bucketBits > 28 || header[1] == 0 || header[1] > 28 || header[0] == 0 || header[0] > 255) {
        return false;
    }
    std::uint64_t totalLength = 0;
    for (std::uint32_t i = 0; i < sequenceCount; ++i) {
        std::uint8_t nameLength = 0;
        std::uint32_t length = 0;
        if (!read(&nameLength, 1) || !skip(nameLength, 1) || !read(&length, 4)) {
            return false;
        }
        totalLength += length;
    }
    for (std::uint64_t bucket = 0; bucket < (std::uint64_t{1} << bucketBits); ++bucket) {
        std::uint32_t positions = 0;
        std::uint32_t hashSize = 0;
        if (!read(&positions, 4) || !skip(positions, 8) || !read(&hashSize, 4) || !skip(hashSize, 16)) {
            return false;
        }
    }
    if (!(flag & MM_I_NO_SEQ) && !skip((totalLength + 7) / 8, 4)) {
        return false;
    }
    return position == size;
}

bool LooksLikeIndexFile(const char* path) {
    File file(std::fopen(path, "rb"));
    char magic[4];
    return file && std::fread(magic, 1, 4, file.get()) == 4 && std::memcmp(magic, kIndexMagic, 4) == 0;
}

char* CopyText(std::string_view text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// One mapping buffer per thread, made on the thread's first alignment and
// released when the thread ends.
class ThreadBuffer {
public:
    ThreadBuffer() : buffer_(mm_tbuf_init()) {}
    ~ThreadBuffer() {
        if (buffer_ != nullptr) {
            mm_tbuf_destroy(buffer_);
        }
    }
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;
    mm_tbuf_t* Get() const { return buffer_; }

private:
    mm_tbuf_t* buffer_;
};

mm_tbuf_t* ThisThreadsBuffer() {
    thread_local ThreadBuffer buffer;
    return buffer.Get();
}

class KString {
public:
    KString() = default;
    ~KString() { std::free(text_.s); }
    KString(const KString&) = delete;
    KString& operator=(const KString&) = delete;
    kstring_t* Get() { return &text_; }
    std::string_view View() const { return {text_.s == nullptr ? "" : text_.s, text_.l}; }

private:
    kstring_t text_{0, 0, nullptr};
};

// The regions mm_map returns, with their alignment details.
class Regions {
public:
    Regions(mm_reg1_t* regions, int count) : regions_(regions), count_(count) {}
    ~Regions() {
        for (int i = 0; i < count_; ++i) {
            std::free(regions_[i].p);
        }
        std::free(regions_);
    }
    Regions(const Regions&) = delete;
    Regions& operator=(const Regions&) = delete;
    mm_reg1_t* Get() const { return regions_; }
    int Count() const { return count_; }

private:
    mm_reg1_t* regions_;
    int count_;
};

// The command line would write an empty SEQ field, which is no valid SAM;
// "*" stands for the missing sequence, as for any other unmapped read.
std::string EmptyReadLine(const char* name) {
    return std::string(name) + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\trl:i:0\n";
}

std::string Align(const Minimap2IndexData& data, std::int32_t threshold, const Minimap2Read& read) {
    if (read.l_seq == 0) {
        return EmptyReadLine(read.name);
    }
    mm_mapopt_t options = data.mapOptions;
    if (threshold > 0) {
        options.mid_occ = threshold;
    }
    mm_tbuf_t* buffer = ThisThreadsBuffer();
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    int count = 0;
    mm_reg1_t* mapped = mm_map(data.index, read.l_seq, read.seq, &count, buffer, &options, read.name);
    const Regions regions(mapped, count);
    mm_bseq1_t record{};
    record.l_seq = read.l_seq;
    record.rid = 0;
    record.name = const_cast<char*>(read.name);
    record.seq = const_cast<char*>(read.seq);
    record.qual = const_cast<char*>(read.qual);
    record.comment = const_cast<char*>(read.comment);
    const mm_reg1_t* const regionList = regions.Get();
    void* km = mm_tbuf_get_km(buffer);

    std::string sam;
    KString line;
    const int lines = count > 0 ? count : 1;
    for (int i = 0; i < lines; ++i) {
        mm_write_sam3(line.Get(), data.index, &record, 0, count > 0 ? i : -1, 1, &count, &regionList, km,
                      options.flag, buffer->rep_len);
        sam += line.View();
        sam += '\n';
    }
    return sam;
}

}  // namespace

extern "C" {

Minimap2Index* ovkmm_load_index(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    try {
        if (LooksLikeIndexFile(path) && !IsWholeSinglePartIndex(path)) {
            return nullptr;
        }
        auto data = std::make_unique<Minimap2IndexData>();
        mm_set_opt(nullptr, &data->indexOptions, &data->mapOptions);
        // The command line's "-a": SAM output with CIGAR strings.
        data->mapOptions.flag |= MM_F_OUT_SAM | MM_F_CIGAR;
        Reader reader(mm_idx_reader_open(path, &data->indexOptions, nullptr));
        if (!reader) {
            return nullptr;
        }
        IndexPointer index(mm_idx_reader_read(reader.get(), kIndexThreads));
        if (!mm_idx_reader_eof(reader.get())) {
            // Only a reference that fits one index part is aligned against as a
            // whole; a later part would need a second pass over every read.
            return nullptr;
        }
        if (index) {
            for (std::uint32_t i = 0; i < index->n_seq; ++i) {
                // An unnamed reference (possible in an index file) could be written
                // neither in a header nor in a record.
                if (index->seq[i].name == nullptr) {
                    return nullptr;
                }
            }
        }
        if (index && index->n_seq > 0) {
            mm_mapopt_update(&data->mapOptions, index.get());
            data->sequences.reserve(index->n_seq);
            for (std::uint32_t i = 0; i < index->n_seq; ++i) {
                data->sequences.push_back(Minimap2Sequence{index->seq[i].name, 0, index->seq[i].len, 0});
            }
        } else if (reader->is_idx) {
            return nullptr;
        }
        if (index && index->n_seq == 0) {
            index.reset();
        }
        data->index = index.release();
        auto handle = std::make_unique<Minimap2Index>();
        handle->n_seq = static_cast<std::uint32_t>(data->sequences.size());
        handle->seq = data->sequences.empty() ? nullptr : data->sequences.data();
        handle->data = data.release();
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

int32_t ovkmm_cache_idx_occ_thres(const Minimap2Index* index) {
    if (index == nullptr || index->data == nullptr) {
        return 0;
    }
    return index->data->mapOptions.mid_occ;
}

char* ovkmm_align(const Minimap2Index* index, int32_t threshold, Minimap2Read read) {
    try {
        if (index == nullptr || index->data == nullptr) {
            return CopyText("ERROR:no index loaded");
        }
        if (read.name == nullptr || read.l_seq < 0 || (read.seq == nullptr && read.l_seq > 0)) {
            return CopyText("ERROR:invalid read record");
        }
        if (index->data->index == nullptr) {
            return CopyText("ERROR:index contains no sequences");
        }
        return CopyText(Align(*index->data, threshold, read));
    } catch (const std::exception& e) {
        return CopyText(std::string("ERROR:") + e.what());
    } catch (...) {
        return CopyText("ERROR:alignment failed");
    }
}

void ovkmm_unload_index(Minimap2Index* index) {
    if (index == nullptr) {
        return;
    }
    if (index->data != nullptr) {
        if (index->data->index != nullptr) {
            mm_idx_destroy(index->data->index);
        }
        delete index->data;
    }
    delete index;
}

char* ovkmm_test(void) { return CopyText("Hello World."); }

}  // extern "C"
