// g++ 12 reports moves of the reader's error variant as maybe-uninitialized (a known
// false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "qor-processor/model_storage.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace qor {

namespace {

qormodel::Error io_error(std::string message, const char* path) {
  return qormodel::Error{qormodel::Error::Io{std::move(message), std::string(path)}};
}

}  // namespace

qor_common::Result<SharedModelStorage, qormodel::Error> ModelStorage::from_file(const char* path) {
  auto mapping = MappedFile::map_read_only(path);
  if (!mapping.ok()) return qor_common::unexpected(io_error(mapping.error().message, path));
  const std::uint8_t* data = mapping.value().data();
  const std::size_t size = mapping.value().size();
  return decode(std::move(mapping.value()), data, size);
}

qor_common::Result<SharedModelStorage, qormodel::Error> ModelStorage::from_buffer(
    const std::uint8_t* data, std::size_t length) {
  return decode(MappedFile(), data, length);
}

qor_common::Result<SharedModelStorage, qormodel::Error> ModelStorage::decode(
    MappedFile mapping, const std::uint8_t* data, std::size_t length) {
  // The reader's own allocations are sized by the file (the identifier, for one): a
  // failed one is a model that cannot be loaded, not a stop.
  try {
    auto model = qormodel::Model::from_slice(data, length);
    if (!model.ok()) return qor_common::unexpected(model.error());
    return SharedModelStorage(
        new ModelStorage(std::move(mapping), data, length, std::move(model.value())));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return qor_common::unexpected(qormodel::Error{
      qormodel::Error::Decode{qormodel::DecodeError{qormodel::DecodeError::TooLarge{}}}});
}

}  // namespace qor
