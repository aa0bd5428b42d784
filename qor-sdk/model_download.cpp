/*
 * Downloads a model that matches the core's compatible model version into the given directory,
 * returning its path or an error that carries the downloader's text.
 */
#include "c_interface/qor_sdk.h"
#include "qor-model-downloader/download.hpp"
#include "qor-sdk/model.hpp"

namespace qor_sdk {

Result<std::filesystem::path> Model::download(std::string_view model_id,
                                              const std::filesystem::path& download_dir) {
  auto path =
      qor_model_downloader::download(model_id, download_dir, qor_get_compatible_model_version());
  if (!path.ok()) return qor_common::unexpected(QorError::model_download(path.error().text()));
  return std::move(path.value());
}

}  // namespace qor_sdk
