#pragma once
// The in-process reference aligner as a small C interface over libminimap2:
// load an index (a minimap2 index file or a FASTA file), align one read at a
// time into SAM lines, unload. The front ends (Minimap2Caller) call only
// these four functions, through a replaceable table, and read the number,
// names and lengths of the references directly from the handle.
//
// Alignments use minimap2's default settings with CIGAR output, and the
// SAM lines are those its command line writes with "-a" (every hit, primary
// first, with NM and AS; an unmapped read gives one 11-field line), without
// the header.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One reference sequence of a loaded index.
typedef struct Minimap2Sequence {
    const char* name;  // NUL-terminated
    uint64_t reserved;
    uint32_t length;  // in bases
    uint32_t reserved2;
} Minimap2Sequence;

// A loaded index. The layer allocates, owns and frees it; callers read only
// `n_seq` and `seq`, which do not change while the index is loaded.
typedef struct Minimap2Index {
    uint64_t reserved[2];
    uint32_t n_seq;  // number of reference sequences
    uint32_t reserved2;
    const Minimap2Sequence* seq;     // n_seq entries, in index order
    struct Minimap2IndexData* data;  // the layer's own
} Minimap2Index;

// One read, passed by value; the pointers refer to the caller's strings and
// are used only during the call.
typedef struct Minimap2Read {
    int32_t l_seq;        // length of `seq` in bases
    int32_t rid;          // 0
    const char* name;     // NUL-terminated read name
    const char* seq;      // NUL-terminated bases
    const char* qual;     // null: no qualities
    const char* comment;  // null
} Minimap2Read;

// Null when the file cannot be opened or is no single-part index or
// sequence file. A FASTA file without records gives an index of 0
// sequences.
Minimap2Index* ovkmm_load_index(const char* path);

// The seed occurrence threshold minimap2 derives for this index (computed
// once, when it was loaded).
int32_t ovkmm_cache_idx_occ_thres(const Minimap2Index* index);

// SAM lines of the read, each ending in a newline, in memory that the caller
// releases with free(); a text beginning "ERROR:" on failure. A threshold of
// 0 or less means the index's own. Safe to call from many threads at once on
// one index.
char* ovkmm_align(const Minimap2Index* index, int32_t threshold, Minimap2Read read);

void ovkmm_unload_index(Minimap2Index* index);

// A newly allocated "Hello World.", released with free(); exported by the
// programs that carry the aligner so that a loader can check for it.
char* ovkmm_test(void);

#ifdef __cplusplus
}

static_assert(sizeof(Minimap2Sequence) == 24, "reference entries are 24 bytes");
static_assert(offsetof(Minimap2Sequence, length) == 16, "reference length at 16");
static_assert(offsetof(Minimap2Index, n_seq) == 16, "reference count at 16");
static_assert(offsetof(Minimap2Index, seq) == 24, "reference table at 24");
static_assert(sizeof(Minimap2Read) == 40, "read records are 40 bytes");
static_assert(offsetof(Minimap2Read, name) == 8 && offsetof(Minimap2Read, seq) == 16 &&
                  offsetof(Minimap2Read, qual) == 24 && offsetof(Minimap2Read, comment) == 32,
              "read record layout");
#endif
