#pragma once

#include <exception>

namespace orvina::platform {

namespace spawn_signature_detail {

template <class T>
struct Of {
  using type = void(std::exception_ptr, T);
};
template <>
struct Of<void> {
  using type = void(std::exception_ptr);
};

}  // namespace spawn_signature_detail

// The completion signature co_spawn hands a coroutine of T's end to: its error, then its value.
template <class T>
using SpawnSignature = typename spawn_signature_detail::Of<T>::type;

}  // namespace orvina::platform
