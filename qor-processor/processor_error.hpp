#pragma once
// The error of the processor, detector, collector and analyzer operations. The C
// interface turns it into a result code with one table indexed by the member's position
// (c_interface/error_codes.hpp); members beyond the table's end become the internal
// error, as VoiceprintMissing does.

#include <cstdint>

namespace qor {

enum class ProcessorError : std::uint8_t {
  ParameterOutOfRange,     // 2 (reserved: the context functions answer 2 directly)
  NotInitialized,          // 3: processing before a successful initialise
  AudioConfigUnsupported,  // 4: initialise with a rate or block size that cannot be served
  AudioConfigMismatch,     // 5: a block whose length the configuration does not allow
  Internal,                // 7: the metrics session could not be started
  ModelTypeUnsupported,    // 105: the model's kind does not fit the object
  VoiceprintMissing,       // 7: a target-speaker runner without voiceprint
};

}  // namespace qor
