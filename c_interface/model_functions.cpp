// The qor_model_ functions: loading a model from a file or a buffer, its queries and its
// release.

#include <cstring>
#include <limits>
#include <new>

#include "c_interface/error_codes.hpp"
#include "c_interface/guard.hpp"
#include "c_interface/model_handle.hpp"
#include "c_interface/qor_sdk.h"

namespace {

using c_interface::guarded;

// Hands a loaded storage out as a new handle: 100 when the identifier holds a NUL byte
// or its copy cannot be allocated (its size comes from the file); the storage goes with
// the failure.
QorErrorCode make_handle(QorModelHandle** out, qor::SharedModelStorage storage) {
  const std::string& id = storage->model().id();
  if (id.find('\0') != std::string::npos || id.size() == std::numeric_limits<std::size_t>::max()) {
    return QorErrorCode::ModelInvalid;
  }
  std::unique_ptr<char[]> copy(new (std::nothrow) char[id.size() + 1]);
  if (copy == nullptr) return QorErrorCode::ModelInvalid;
  std::memcpy(copy.get(), id.data(), id.size());
  copy[id.size()] = '\0';
  *out = new QorModelHandle{std::move(storage), std::move(copy)};
  return QorErrorCode::Success;
}

// Hop and rate of the model's frame grid; the Bypass kind has fixed ones.
struct Grid {
  std::uint64_t hop;
  std::uint32_t rate;
};

Grid grid(const qormodel::ModelMetadata& metadata) {
  const qormodel::StftConfig* stft = metadata.stft();
  if (stft == nullptr) return {480, 48000};
  return {stft->hop_size, stft->sample_rate};
}

}  // namespace

extern "C" {

QorErrorCode qor_model_create_from_file(QorModelHandle** out, const char* path) noexcept {
  return guarded(__func__, [&] {
    if (out == nullptr || path == nullptr) return QorErrorCode::NullPointer;
    const std::size_t length = std::strlen(path);
    if (qormodel::first_invalid_utf8(reinterpret_cast<const std::uint8_t*>(path), length) !=
        length) {
      return QorErrorCode::FilePathInvalid;
    }
    auto storage = qor::ModelStorage::from_file(path);
    if (!storage.ok()) return c_interface::to_error_code(storage.error());
    return make_handle(out, std::move(storage.value()));
  });
}

QorErrorCode qor_model_create_from_buffer(QorModelHandle** out, const uint8_t* buffer,
                                          size_t length) noexcept {
  return guarded(__func__, [&] {
    if (out == nullptr || buffer == nullptr) return QorErrorCode::NullPointer;
    auto storage = qor::ModelStorage::from_buffer(buffer, length);
    if (!storage.ok()) return c_interface::to_error_code(storage.error());
    return make_handle(out, std::move(storage.value()));
  });
}

void qor_model_destroy(QorModelHandle* model) noexcept {
  guarded(__func__, [&] { delete model; });
}

const char* qor_model_get_id(const QorModelHandle* model) noexcept {
  return model != nullptr ? model->id.get() : nullptr;
}

QorErrorCode qor_model_get_optimal_sample_rate(const QorModelHandle* model,
                                               uint32_t* out) noexcept {
  if (model == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  *out = grid(model->storage->model().metadata()).rate;
  return QorErrorCode::Success;
}

QorErrorCode qor_model_get_optimal_block_size(const QorModelHandle* model, uint32_t sample_rate,
                                              size_t* out) noexcept {
  if (model == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  const Grid g = grid(model->storage->model().metadata());
  // A rate of 0 has no block size; a hop from the file may make the product exceed 64
  // bits, so it is taken in 128 and a quotient beyond size_t saturates.
  if (g.rate == 0) {
    *out = 0;
    return QorErrorCode::Success;
  }
  const unsigned __int128 block = static_cast<unsigned __int128>(sample_rate) * g.hop / g.rate;
  constexpr auto max = std::numeric_limits<std::size_t>::max();
  *out = block > max ? max : static_cast<std::size_t>(block);
  return QorErrorCode::Success;
}

}  // extern "C"
