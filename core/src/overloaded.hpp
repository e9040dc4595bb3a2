// Overloaded lambdas for std::visit.
#pragma once

namespace halcyx {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace halcyx
