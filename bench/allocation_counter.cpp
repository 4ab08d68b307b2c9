/*
 * Replaces every global operator new and delete so that each allocation bumps a thread-local
 * counter, which bench::threadAllocations reads. The plain forms go through allocate, which
 * retries malloc after calling the installed new handler and throws bad_alloc when none is set.
 * The nothrow forms turn any exception from allocate into nullptr. The aligned forms take memory
 * from aligned_alloc, and every delete form returns the block with free, since all the blocks come
 * from malloc or aligned_alloc.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

// Thread-local, so each thread reads only its own allocations.
thread_local std::uint64_t t_allocations = 0;

void* allocate(std::size_t size)
{
    // Counted before the attempt, so a request that ends in bad_alloc is still counted.
    ++t_allocations;
    // A zero-byte new must still yield a distinct non-null pointer, and malloc(0) may return null,
    // so one byte is asked for instead.
    if (size == 0) {
        size = 1;
    }
    for (;;) {
        if (void* p = std::malloc(size)) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    ++t_allocations;
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    // For example, size 10 with alignment 64 rounds to 64; size 0 rounds to 0, so one alignment's
    // worth is asked for instead.
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

namespace bench {

std::uint64_t threadAllocations()
{
    return t_allocations;
}

} // namespace bench

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
{
    return allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocateAligned(size, alignment);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
