// A read-only view of contiguous elements owned elsewhere (a vector or a
// NumPy buffer).
#pragma once

#include <cstddef>
#include <vector>

namespace velnor_core {

template <class T>
class ConstSpan {
public:
    ConstSpan() = default;
    ConstSpan(const T* data, std::size_t size) : data_(data), size_(size) {}
    template <class Alloc>
    ConstSpan(const std::vector<T, Alloc>& v) : data_(v.data()), size_(v.size()) {}  // NOLINT

    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace velnor_core
