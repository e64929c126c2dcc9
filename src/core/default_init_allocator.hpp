// An allocator whose value-initialisation leaves trivial elements
// uninitialised. For large buffers that a parallel pass then writes entry by
// entry: nothing is zeroed serially, and each page is first touched by the
// thread that writes it.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace velnor_core {

template <class T, class A = std::allocator<T>>
class DefaultInitAllocator : public A {
    using traits = std::allocator_traits<A>;

public:
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename traits::template rebind_alloc<U>>;
    };

    using A::A;

    template <class U>
    void construct(U* ptr) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(ptr)) U;
    }
    template <class U, class... Args>
    void construct(U* ptr, Args&&... args) {
        traits::construct(static_cast<A&>(*this), ptr, std::forward<Args>(args)...);
    }
};

}  // namespace velnor_core
