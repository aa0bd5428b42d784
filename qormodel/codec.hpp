#pragma once
// Reading any record, primitive, enum, optional value or fixed array through its field
// list, and walking the tensors of a record in file order.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qormodel/decode.hpp"

namespace qormodel {

namespace detail {

template <class T>
concept RecordType = requires { T::kName; };

template <class T>
constexpr std::string_view option_name() {
  if constexpr (RecordType<T>) {
    return T::kOptionName;
  } else if constexpr (std::is_enum_v<T>) {
    return EnumInfo<T>::kOptionName;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "Option<u64>";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "Option<u32>";
  } else if constexpr (std::is_same_v<T, float>) {
    return "Option<f32>";
  } else {
    return "Option";
  }
}

struct ReadVisitor;

inline void read_value(CountingReader& r, std::uint64_t& v) { r.varint_u64(v); }
inline void read_value(CountingReader& r, std::uint32_t& v) { r.varint_u32(v); }
inline void read_value(CountingReader& r, float& v) { r.f32(v); }
inline void read_value(CountingReader& r, bool& v) { r.boolean(v); }
inline void read_value(CountingReader& r, std::string& v) { r.string(v); }
inline void read_value(CountingReader& r, Duration& v) { r.duration(v); }
inline void read_value(CountingReader& r, morvex::Tensor& v) { r.tensor(v); }

template <class E>
  requires std::is_enum_v<E>
void read_value(CountingReader& r, E& v) {
  std::uint32_t index = 0;
  if (r.enum_index(index, EnumInfo<E>::kName, EnumInfo<E>::kCount)) v = static_cast<E>(index);
}

template <class T, std::size_t N>
void read_value(CountingReader& r, std::array<T, N>& values);
template <class T>
void read_value(CountingReader& r, std::optional<T>& value);
template <RecordType T>
void read_value(CountingReader& r, T& record);

struct ReadVisitor {
  CountingReader& reader;
  template <class T>
  void operator()(std::string_view, T& field) {
    read_value(reader, field);
  }
  void optional(std::string_view, morvex::Tensor& field) {
    bool present = false;
    if (reader.marker(present, "Option<Tensor>") && present) reader.tensor(field);
  }
};

template <class T, std::size_t N>
void read_value(CountingReader& r, std::array<T, N>& values) {
  for (auto& v : values) read_value(r, v);
}

template <class T>
void read_value(CountingReader& r, std::optional<T>& value) {
  bool present = false;
  if (!r.marker(present, option_name<T>()) || !present) return;
  value.emplace();
  read_value(r, *value);
}

template <RecordType T>
void read_value(CountingReader& r, T& record) {
  if (r.failed()) return;  // nothing more can be read
  ReadVisitor v{r};
  T::fields(record, v);
}

// Calls f(path, tensor) for every tensor present, in file order.
template <class F>
struct TensorVisitor {
  F& f;
  std::string path;

  template <class T>
  void operator()(std::string_view name, const T& field) {
    TensorVisitor sub{f, join(name)};
    sub.visit(field);
  }
  void optional(std::string_view name, const morvex::Tensor& field) {
    if (field.has_value()) f(std::string_view(join(name)), field);
  }

  std::string join(std::string_view name) const {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }

  void visit(const morvex::Tensor& t) { f(std::string_view(path), t); }
  template <class T>
  void visit(const std::optional<T>& v) {
    if (v) visit(*v);
  }
  template <class T, std::size_t N>
  void visit(const std::array<T, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
      TensorVisitor sub{f, path + "[" + std::to_string(i) + "]"};
      sub.visit(values[i]);
    }
  }
  template <RecordType T>
  void visit(const T& record) {
    T::fields(record, *this);
  }
  template <class T>
    requires(!RecordType<T>)
  void visit(const T&) {}  // plain values hold no tensor
};

}  // namespace detail

template <class T>
qor_common::Result<T, DecodeError> decode(CountingReader& reader) {
  T value{};
  detail::read_value(reader, value);
  if (reader.failed()) return qor_common::unexpected(*reader.error());
  return value;
}

// Calls f(path, tensor) for every present tensor of a record, in file order; path names
// the fields from the record down ("encoder.erb_input_conv.conv.weight", "groups[1]").
// For tests and diagnostics: it allocates.
template <class T, class F>
void for_each_tensor(const T& value, F&& f, std::string path = {}) {
  detail::TensorVisitor<std::remove_reference_t<F>> v{f, std::move(path)};
  v.visit(value);
}

// Error naming the first tensor of `record` (its path under `name`) that holds a NaN or an
// infinity. A network checks its whole record once when it is built, so that no finite
// input meets a non-finite weight later; one pass over the values. Allocates.
template <class T>
qor_common::Result<void> check_finite_tensors(const T& record, std::string_view name) {
  std::string refusal;
  for_each_tensor(record, [&](std::string_view path, const morvex::Tensor& t) {
    if (!refusal.empty()) return;
    std::uint64_t index = 0;
    float value = 0.0f;
    bool found = false;
    morvex::for_each_read_offset(t, [&](std::uint64_t offset) {
      if (found) return;
      value = t.data()[offset];
      if (std::isfinite(value)) {
        ++index;
      } else {
        found = true;
      }
    });
    if (found) {
      refusal = qor_common::format("{}: tensor {} holds {} at element {}", name, path, value, index);
    }
  });
  if (!refusal.empty()) return qor_common::fail("{}", refusal);
  return {};
}

}  // namespace qormodel
