#pragma once
// The bytes of one loaded model and the model decoded in place over them. The bytes are
// either a read-only shared mapping of the whole model file or the caller's buffer,
// borrowed. Immutable after creation and shared by reference counting: the model handle
// holds one reference and every processor, detector and analyzer made from the model
// holds its own, so the handle may go first. When the last reference goes, the decoded
// model is released and then the mapping is unmapped; a borrowed buffer is left alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qor-common/result.hpp"
#include "qor-processor/mapped_file.hpp"
#include "qormodel/model.hpp"

namespace qor {

class ModelStorage;
using SharedModelStorage = std::shared_ptr<const ModelStorage>;

class ModelStorage {
 public:
  // Maps the file at `path` (any bytes; the caller checks UTF-8) and decodes it. Opening,
  // inspecting or mapping the file fails with qormodel::Error::Io (system error and
  // path); a rejected image with the reader's error, after unmapping. Allocates.
  static qor_common::Result<SharedModelStorage, qormodel::Error> from_file(const char* path);

  // Decodes [data, data + length) in place; the caller keeps the buffer alive and
  // unchanged until the last reference is released. Its first test is the reader's
  // 64-byte alignment test. Allocates.
  static qor_common::Result<SharedModelStorage, qormodel::Error> from_buffer(
      const std::uint8_t* data, std::size_t length);

  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;

  const qormodel::Model& model() const { return model_; }
  // The model's bytes: the mapping or the borrowed buffer.
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  bool is_mapped() const { return mapping_.data() != nullptr; }

 private:
  ModelStorage(MappedFile mapping, const std::uint8_t* data, std::size_t size,
               qormodel::Model model)
      : mapping_(std::move(mapping)), data_(data), size_(size), model_(std::move(model)) {}

  static qor_common::Result<SharedModelStorage, qormodel::Error> decode(MappedFile mapping,
                                                                        const std::uint8_t* data,
                                                                        std::size_t length);

  // Declared first so that it goes last: the decoded model borrows its bytes.
  MappedFile mapping_;
  const std::uint8_t* data_;
  std::size_t size_;
  qormodel::Model model_;
};

}  // namespace qor
