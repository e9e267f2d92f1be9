#pragma once

#include <hdf5.h>

#include <utility>

namespace DataAPI::H5Wrapper {

// Owns one HDF5 identifier and closes it with its own close function when
// it goes out of scope. Must only be created and destroyed with H5Mutex
// held: declare the lock before the handles so the handles close first.
class H5Handle {
public:
    using Closer = herr_t (*)(hid_t);

    H5Handle() = default;
    H5Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
    ~H5Handle() { reset(); }

    H5Handle(H5Handle&& other) noexcept : id_(std::exchange(other.id_, -1)), closer_(other.closer_) {}
    H5Handle& operator=(H5Handle&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, -1);
            closer_ = other.closer_;
        }
        return *this;
    }
    H5Handle(const H5Handle&) = delete;
    H5Handle& operator=(const H5Handle&) = delete;

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

    // Hands the identifier over to a new owner.
    hid_t release() { return std::exchange(id_, -1); }

    void reset() {
        if (id_ >= 0 && closer_ != nullptr) {
            closer_(id_);
        }
        id_ = -1;
    }

private:
    hid_t id_ = -1;
    Closer closer_ = nullptr;
};

}  // namespace DataAPI::H5Wrapper
