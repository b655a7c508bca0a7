// Type traits shared by the renderers of records (Go-style text, JSON).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace base {

// Matches std::vector itself, with any allocator; a const or reference type gives false, so strip
// those first.
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

// Only std::map counts, whatever its comparator and allocator; std::unordered_map gives false.
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// std::unique_ptr and raw pointers give false.
template <class T>
struct IsSharedPtr : std::false_type {};
template <class E>
struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

}  // namespace base
