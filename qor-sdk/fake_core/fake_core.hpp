#pragma once
// A counting fake of the qor_ functions that the client library calls: it records every
// call, hands out handles it can recognise, and answers the codes a test asks for.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "c_interface/qor_sdk.h"

namespace fake_core {

// One qor_collector_buffer call: the pointer the core received and what it held.
struct BufferCall {
  const float* data = nullptr;
  std::vector<float> samples;
};

// The record a create function received, copied.
struct SeenRecord {
  bool present = false;
  std::uint8_t enable = 0;
  std::optional<std::string> session_id;
  std::uint32_t export_interval_ms = 0;
};

struct State {
  std::vector<std::string> calls;          // function names, in call order
  std::vector<std::uint32_t> wrapper_ids;  // every qor_set_sdk_wrapper_id argument
  std::map<const void*, int> releases;     // handle -> destroy calls
  std::vector<const void*> created;        // every handle handed out
  int unknown_releases = 0;                // destroy calls on handles never handed out

  // Faults: the n-th call (from 0; -1 for every call) of a function answers `code`.
  struct Fault {
    std::string function;
    int call = -1;
    std::uint32_t code = 0;
  };
  std::vector<Fault> faults;
  std::map<std::string, int> call_counts;
  // Create functions that answer success but write a null handle.
  std::vector<std::string> null_out;

  std::size_t block_size = 160;  // qor_model_get_optimal_block_size's answer
  std::vector<BufferCall> buffers;
  std::vector<std::uint32_t> collector_rates;
  SeenRecord record;
  int analyses = 0;  // analysis n answers risk_score n
};

State& state();
// Forgets everything recorded; handles of an earlier test stay unknown.
void reset();
int count_of(const std::string& function);
// Each handed-out handle has been destroyed exactly once, and nothing unknown was.
::testing::AssertionResult released_once();

}  // namespace fake_core
