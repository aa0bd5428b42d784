#pragma once
// qor_sdk::Model: the owner of one loaded model handle.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qor-sdk/error.hpp"
#include "qor-sdk/handles.hpp"

namespace qor_sdk {

class Model {
 public:
  // Loads a model file (NUL-terminated UTF-8 path); the core's code on failure.
  static Result<Model> from_file(const char* path);
  // Loads a model in place from a 64-byte aligned buffer that outlives every object
  // made from the model.
  static Result<Model> from_buffer(const std::uint8_t* data, std::size_t length);
  // Takes over a handle that a qor_model_create_ function returned with success; a null
  // handle is an internal defect.
  static Model adopt(QorModelHandle* handle);

  // Fetching a model file by identifier (Model::download) belongs to the model
  // downloader and is added with it.

  const QorModelHandle* handle() const { return handle_.get(); }
  // The model identifier, valid while this object lives.
  std::string_view id() const;
  // Queries that cannot fail on a live handle; a failure is an internal defect.
  std::uint32_t optimal_sample_rate() const;
  std::size_t optimal_block_size(std::uint32_t sample_rate) const;

 private:
  explicit Model(ModelPtr handle) : handle_(std::move(handle)) {}

  ModelPtr handle_;
};

}  // namespace qor_sdk
