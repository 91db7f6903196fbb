#pragma once
// A pointer and a length: the form in which texts and byte runs cross the library's
// interfaces. It is read by its length only; nothing may rely on a terminating NUL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

template <typename T>
struct SimpleView {
    const T* data = nullptr;
    uint64_t size = 0;

    constexpr SimpleView() = default;
    constexpr SimpleView(const T* pointer, uint64_t count) : data(pointer), size(count) {}

    constexpr bool empty() const { return size == 0; }
    constexpr const T* begin() const { return data; }
    constexpr const T* end() const { return data + size; }
};

static_assert(sizeof(SimpleView<char>) == 16);
static_assert(offsetof(SimpleView<char>, size) == 8);

inline SimpleView<char> MakeView(std::string_view text) {
    return {text.data(), text.size()};
}
inline SimpleView<char> MakeView(const std::string& text) {
    return {text.data(), text.size()};
}

// The view's text as an owned string; a null view gives "".
inline std::string ToString(SimpleView<char> view) {
    return view.data ? std::string(view.data, static_cast<size_t>(view.size)) : std::string();
}
inline std::string_view ToStringView(SimpleView<char> view) {
    return view.data ? std::string_view(view.data, static_cast<size_t>(view.size)) : std::string_view();
}

}  // namespace kr
