#pragma once
// Joint Viterbi decoding of the two strands of a read pair inside a band.
// The decoder walks the cells (strand-1 block j, strand-2 block i) of the
// band; every path step is observed on both strands at once (diagonal), on
// strand 1 only (left) or on strand 2 only (up), and keeps the k-mer
// (stay), adds one base (step) or adds two (skip). Scores are integers:
// 100 times the natural logarithm, truncated, with every probability
// floored at 1e-10.
//
// K-mer states hold the oldest base in the highest two bits, so the step
// predecessors of s are (s >> 2) + c 4^(k-1) and the skip predecessors
// (s >> 4) + c 4^(k-2). The decoder keeps, per cell and state, only the
// transition type, the move and the digit c of the chosen predecessor,
// one byte, from which the predecessor state follows.
//
// One decoder serves one worker: every buffer is sized at construction and
// reused by each call.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallMD {

class ViterbiMD {
public:
    // One band cell. left, up and diag are the node indices of the cells
    // (j - 1, i), (j, i - 1) and (j - 1, i - 1), or -1 outside the band;
    // the first cell's diagonal is the start node 0.
    struct Node {
        int j = -1;
        int i = -1;
        int left = -1;
        int up = -1;
        int diag = -1;
    };

    // Transition types and moves as the nodes record them.
    enum Type : int { kDiag = 0, kLeft = 1, kUp = 2, kStart = 3 };

    // Room for maxNodes nodes (the start node included) and maxEvents
    // blocks per strand over states = 4^k k-mer states, 2 <= k <= 7.
    // Throws std::runtime_error for other state counts ("Unsupported number
    // of states: N. State count should be a positive power of 4." when N is
    // not a power of 4) and for capacities below 1 node or 0 events.
    ViterbiMD(int maxNodes, int maxEvents, int states, float p1 = 0.0f, float p2 = 0.0f);

    // p1 and p2: per strand, the probability that a move adds two bases
    // rather than one.
    void setSkipProbs(float p1, float p2);

    // Decodes the pair: posteriors of both strands (unit column stride, at
    // least states columns, at most maxEvents rows), one stay probability
    // per row of each, the band lower[i]..upper[i] of strand-1 blocks for
    // every strand-2 block i, and the score of every state before the first
    // block. With p1 and p2 both non-negative they replace the skip
    // probabilities. Writes the path, (j, i), (j, -1) or (-1, i) per step,
    // the state of each step and `moves`, and returns the path score.
    // Input the buffers cannot hold, a band without cells, cells outside
    // the strands, or a band whose first cell is not (0, 0) give an empty
    // path, empty moves and score 0.
    float Call(const skua::data_wrappers::MatView<const float>& posteriors1,
               const skua::data_wrappers::MatView<const float>& posteriors2,
               const skua::data_wrappers::VecView<const float>& stay1,
               const skua::data_wrappers::VecView<const float>& stay2, const std::vector<int>& lower,
               const std::vector<int>& upper, const std::vector<int>& initialScores,
               std::vector<std::pair<int, int>>& path, std::vector<short>& statePath, float p1, float p2);

    // The three stages of Call, over the strands of the current call. Each
    // throws std::runtime_error on input that does not fit that call.
    void initNodes(const std::vector<int>& lower, const std::vector<int>& upper);
    void processNodes(const skua::data_wrappers::VecView<const float>& stay1,
                      const skua::data_wrappers::VecView<const float>& stay2);
    int backTrace(std::vector<std::pair<int, int>>& path, std::vector<short>& statePath);

    // Move code of every step of the last path: 0 stay, 1 step, 2 skip.
    std::vector<std::int8_t> moves;

    // Inspection of the last call.
    int NodeCount() const { return m_nodeCount; }
    const Node& GetNode(int index) const;
    int From(int node, int state) const;
    int TypeOf(int node, int state) const;
    int CodeOf(int node, int state) const;
    int StepLog1() const { return m_stepLog1; }
    int SkipLog1() const { return m_skipLog1; }
    int StepLog2() const { return m_stepLog2; }
    int SkipLog2() const { return m_skipLog2; }

    // trunc(100 ln(max(p, 1e-10))) in single precision; NaN counts as 0 and
    // infinity as the largest float.
    static int LogScore(float p);

private:
    // The pooled predecessors of one transition type at one node.
    struct Pooled {
        const std::int32_t* candidates;
        const std::int32_t* best4;
        const std::int32_t* code4;  // move and digit, packed as in the node store
        const std::int32_t* best16;
        const std::int32_t* code16;
    };

    std::uint8_t choiceAt(int node, int state) const;
    bool bandFits(const std::vector<int>& lower, const std::vector<int>& upper, int blocks1,
                  int blocks2) const;
    void computeEmissions(const skua::data_wrappers::MatView<const float>& posteriors, std::int32_t* out);
    Pooled pool(const std::int32_t* candidates, int type);
    void resetOutputs(std::vector<std::pair<int, int>>& path, std::vector<short>& statePath);

    int m_maxNodes;
    int m_maxEvents;
    int m_states;
    int m_nodeCount = 1;
    int m_blocks1 = 0;
    int m_blocks2 = 0;

    int m_stepLog1 = 0;
    int m_skipLog1 = 0;
    int m_stepLog2 = 0;
    int m_skipLog2 = 0;

    std::vector<Node> m_nodes;
    std::vector<std::uint8_t> m_choices;  // maxNodes x states
    std::vector<std::int32_t> m_emissions1;
    std::vector<std::int32_t> m_emissions2;
    std::vector<std::int32_t> m_rowsA;
    std::vector<std::int32_t> m_rowsB;
    std::int32_t* m_current = nullptr;
    std::int32_t* m_previous = nullptr;
    skua::data_wrappers::MatView<std::int32_t> m_currentView;

    // Pooling scratch, one set per transition type, and the pooled form of
    // a missing predecessor.
    std::vector<std::int32_t> m_best4;
    std::vector<std::int32_t> m_code4;
    std::vector<std::int32_t> m_best16;
    std::vector<std::int32_t> m_code16;
    std::vector<std::int32_t> m_outside;
    Pooled m_outsidePooled{};

    std::vector<std::int32_t> m_stayLog1;
    std::vector<std::int32_t> m_moveLog1;
    std::vector<std::int32_t> m_stayLog2;
    std::vector<std::int32_t> m_moveLog2;
    std::vector<int> m_blockFirstNode;  // node index of each strand-2 block's first cell
    std::vector<float> m_logScratch;
};

}  // namespace BasecallMD
