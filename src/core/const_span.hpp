// A read-only view of contiguous elements owned elsewhere (a vector or a
// NumPy buffer).
#pragma once

#include <cstddef>
#include <vector>

namespace velnor_core {

template <class T>
struct ConstSpan {
    const T* data = nullptr;
    std::size_t size = 0;

    ConstSpan() = default;
    ConstSpan(const T* d, std::size_t n) : data(d), size(n) {}
    template <class Alloc>
    ConstSpan(const std::vector<T, Alloc>& v) : data(v.data()), size(v.size()) {}  // NOLINT

    const T* begin() const { return data; }
    const T* end() const { return data + size; }
    const T& operator[](std::size_t i) const { return data[i]; }
    bool empty() const { return size == 0; }
};

}  // namespace velnor_core
