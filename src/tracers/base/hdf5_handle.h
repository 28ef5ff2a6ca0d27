// Owner of one HDF5 identifier: closed with its own close function when the
// owner goes, so that every path closes what it opened, the last opened first.
#pragma once

#include <utility>

#include <hdf5.h>

class Handle {
public:
    Handle() = default;
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    Handle(Handle &&other) noexcept
        : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}
    Handle &operator=(Handle &&other) noexcept
    {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
            close_ = other.close_;
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }

    hid_t get() const { return id_; }

    // Gives the identifier up, for a close that must be guarded or checked.
    hid_t release() { return std::exchange(id_, H5I_INVALID_HID); }

    void reset()
    {
        if (id_ >= 0)
            close_(id_);
        id_ = H5I_INVALID_HID;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
    herr_t (*close_)(hid_t) = nullptr;
};
