/*
 * Wraps the core's model calls in an owning object. Both loaders hand the returned code and handle
 * to one helper, which takes ownership only on success; the queries then borrow that handle for
 * each call.
 */
#include "qor-sdk/model.hpp"

namespace qor_sdk {

namespace {

Result<Model> loaded(QorErrorCode code, QorModelHandle* handle) {
  if (code != QorErrorCode::Success) return qor_common::unexpected(QorError::from(code));
  return Model::adopt(handle);
}

}  // namespace

Result<Model> Model::from_file(const char* path) {
  QorModelHandle* handle = nullptr;
  const QorErrorCode code = qor_model_create_from_file(&handle, path);
  return loaded(code, handle);
}

Result<Model> Model::from_buffer(const std::uint8_t* data, std::size_t length) {
  // An empty buffer may come without an address; the core answers it as empty model data.
  alignas(64) static const std::uint8_t spare = 0;
  QorModelHandle* handle = nullptr;
  // The spare address stands in only when the length is 0. A null pointer with a nonzero length is
  // passed on unchanged, so the core still gets to judge it.
  const QorErrorCode code =
      qor_model_create_from_buffer(&handle, length == 0 ? samples_or(data, &spare) : data, length);
  return loaded(code, handle);
}

Model Model::adopt(QorModelHandle* handle) {
  return Model(ModelPtr(expect_handle(handle, NULL_HANDLE_FAULT)));
}

std::string_view Model::id() const {
  const char* id = qor_model_get_id(handle_.get());
  // Building the view measures the text up to its NUL, so null has to be ruled out first.
  return expect_handle(id, NULL_HANDLE_FAULT);
}

std::uint32_t Model::optimal_sample_rate() const {
  return query_value<std::uint32_t>(qor_model_get_optimal_sample_rate,
                                    "qor_model_get_optimal_sample_rate", handle_.get());
}

std::size_t Model::optimal_block_size(std::uint32_t sample_rate) const {
  return query_value<std::size_t>(qor_model_get_optimal_block_size,
                                  "qor_model_get_optimal_block_size", handle_.get(), sample_rate);
}

}  // namespace qor_sdk
