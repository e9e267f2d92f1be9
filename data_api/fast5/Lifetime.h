#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

namespace DataAPI::Fast5 {

// Reads, analyses and data sets of a fast5 file hold non-owning pointers into
// the HDF5 object tree of the file, and a node of that tree is freed when the
// object that owns it (the source's file, a read, an analysis) is closed or
// destroyed. Each owner keeps a token; the objects below it keep weak
// references to every token up the chain, so an object that outlives its
// owner refuses to work (and its destructor leaves the freed tree alone)
// instead of touching freed memory.
class Lifetime {
public:
    Lifetime() = default;

    // This lifetime, further bounded by the owner holding `token`.
    Lifetime Extend(const std::shared_ptr<const void>& token) const {
        Lifetime result = *this;
        result.tokens_.push_back(token);
        return result;
    }

    bool Alive() const {
        for (const auto& token : tokens_) {
            if (token.expired()) {
                return false;
            }
        }
        return true;
    }

    void Check() const {
        if (!Alive()) {
            throw std::runtime_error("Fast5 object used after its file or owner was closed.");
        }
    }

private:
    std::vector<std::weak_ptr<const void>> tokens_;
};

// A fresh token for an owner.
inline std::shared_ptr<const void> MakeLifetimeToken() { return std::make_shared<const char>('\0'); }

}  // namespace DataAPI::Fast5
