// A growable array in the host's memory, for native work that needs room
// of its own (text being scanned, chunks being read), a fixed array of
// values of any type (one per input of a command, for example), and static
// values that are never destroyed.
//
// Our code throws no C++ exceptions, so it uses no allocating standard
// container: an allocation that fails here sets MemoryError and the step
// reports false, like every other failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

namespace host {

namespace detail {
// Room inside a Buffer for its first N items.
template <class T, size_t N>
struct InlineRoom {
    alignas(T) unsigned char bytes[N * sizeof(T)];
    T* items() noexcept { return reinterpret_cast<T*>(bytes); }
};
template <class T>
struct InlineRoom<T, 0> {
    T* items() noexcept { return nullptr; }
};
}  // namespace detail

// `Inline` items fit in the Buffer itself before it takes memory from the
// host (a Buffer for a short task then allocates nothing).
template <class T, size_t Inline = 0>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "a Buffer holds plain values");

public:
    Buffer() noexcept { data_ = room_.items(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept {
        data_ = room_.items();
        take(other);
    }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~Buffer() { release(); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }

    // Room for `n` items in all; false with MemoryError.
    bool reserve(size_t n) {
        if (n <= capacity_) return true;
        size_t want = capacity_ < 16 ? 16 : capacity_;
        while (want < n) want = want > (PY_SSIZE_T_MAX / sizeof(T)) / 2 ? n : want * 2;
        if (want > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        bool local = data_ == room_.items() && Inline > 0;
        T* grown = static_cast<T*>(local ? PyMem_Malloc(want * sizeof(T)) : PyMem_Realloc(data_, want * sizeof(T)));
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        if (local && size_) std::memcpy(grown, data_, size_ * sizeof(T));
        data_ = grown;
        capacity_ = want;
        return true;
    }
    bool append(const T* items, size_t n) {
        if (n == 0) return true;
        if (!reserve(size_ + n)) return false;
        if (n * sizeof(T) <= 16) {  // a few items: copied in place
            for (size_t i = 0; i < n; ++i) data_[size_ + i] = items[i];
        } else {
            std::memcpy(data_ + size_, items, n * sizeof(T));
        }
        size_ += n;
        return true;
    }
    bool append(std::basic_string_view<T> items) { return append(items.data(), items.size()); }
    bool push(T item) {
        if (size_ < capacity_) {
            data_[size_++] = item;
            return true;
        }
        return append(&item, 1);
    }
    // `n` items in all: new ones are left uninitialised for the caller to
    // fill; false with MemoryError.
    bool resize(size_t n) {
        if (!reserve(n)) return false;
        size_ = n;
        return true;
    }
    // Keeps the first `n` items (n no more than size()).
    void truncate(size_t n) noexcept { size_ = n < size_ ? n : size_; }
    void clear() noexcept { size_ = 0; }

    std::basic_string_view<T> view() const noexcept { return {data_, size_}; }

private:
    bool owns_memory() const noexcept { return data_ && data_ != const_cast<Buffer*>(this)->room_.items(); }
    void release() noexcept {
        if (owns_memory()) PyMem_Free(data_);
        data_ = room_.items();
        size_ = 0;
        capacity_ = Inline;
    }
    // Takes the items of `other`, which is left empty.
    void take(Buffer& other) noexcept {
        if (other.owns_memory()) {
            data_ = other.data_;
            capacity_ = other.capacity_;
        } else if (other.size_) {
            std::memcpy(data_, other.data_, other.size_ * sizeof(T));
        }
        size_ = other.size_;
        other.data_ = other.room_.items();
        other.size_ = 0;
        other.capacity_ = Inline;
    }

    [[no_unique_address]] detail::InlineRoom<T, Inline> room_;
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = Inline;
};

// `n` values of any type, made once in the host's memory and destroyed with
// the array (for values that own references or buffers, which a Buffer
// cannot hold).
template <class T>
class Array {
public:
    Array() noexcept = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() { clear(); }

    // Replaces the contents by `n` default-made values; false with MemoryError.
    bool make(size_t n) {
        clear();
        if (n == 0) return true;
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<T*>(PyMem_Malloc(n * sizeof(T)));
        if (!data_) {
            PyErr_NoMemory();
            return false;
        }
        for (size_t i = 0; i < n; ++i) new (data_ + i) T();
        size_ = n;
        return true;
    }
    void clear() noexcept {
        for (size_t i = size_; i > 0; --i) data_[i - 1].~T();
        PyMem_Free(data_);
        data_ = nullptr;
        size_ = 0;
    }

    size_t size() const noexcept { return size_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

// A value of static duration that is never destroyed: made on first use,
// it keeps its memory when the process ends, after the host has gone and
// freeing through it is no longer allowed (a static Buffer would free it
// then).  Immortal itself has nothing to destroy.
template <class T>
class Immortal {
public:
    T& get() noexcept {
        if (!made_) {
            new (storage_) T();
            made_ = true;
        }
        return *std::launder(reinterpret_cast<T*>(storage_));
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    bool made_ = false;
};

}  // namespace host
