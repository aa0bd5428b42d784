#pragma once
// The record behind QorModelHandle. Objects made from a model copy `storage` (one more
// reference) and may outlive the handle.

#include <memory>

#include "c_interface/qor_sdk.h"
#include "qor-processor/model_storage.hpp"

struct QorModelHandle {
  qor::SharedModelStorage storage;
  // The model identifier as a NUL-terminated copy, made at creation.
  std::unique_ptr<char[]> id;
};
