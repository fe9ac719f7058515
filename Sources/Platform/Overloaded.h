#pragma once

namespace orvina {

// Builds one visitor out of several lambdas, for std::visit over a variant of event cases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace orvina
