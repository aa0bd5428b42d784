/*
 * Checks the segment count of a spectrogram against a table of frame counts, from an empty input
 * up to hops longer than a segment. Each row becomes its own named test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "morvex/custom_layers/audio_insight_crnn/audio_insight_crnn.hpp"

namespace audio_insight_crnn {
namespace {

struct SegmentCase {
  std::string name;
  std::uint64_t segment_frames, segment_hop, frames, segments;
};

class SegmentCount : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentCount, CoversEveryFrame) {
  const SegmentCase& c = GetParam();
  const SpectrogramSegmenter s{c.segment_frames, c.segment_hop};
  EXPECT_EQ(s.segment_count(c.frames), c.segments);
}

// With segments of 2 and a hop of 5, starts fall at 0, 5 and 10 and the third segment ends before
// frame 12, so 13 frames need a fourth: 1 + ceil(11 / 5) = 4.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentCount,
    ::testing::Values(SegmentCase{"no_frames", 8, 4, 0, 1},
                      SegmentCase{"fewer_than_a_segment", 8, 4, 5, 1},
                      SegmentCase{"exactly_one_segment", 8, 4, 8, 1},
                      SegmentCase{"one_frame_more_hop_equal_to_segment", 8, 8, 9, 2},
                      SegmentCase{"one_frame_more", 8, 4, 9, 2},
                      // 8 + 3 hops of 4 reach 20 exactly; one more frame needs a fifth.
                      SegmentCase{"several_hops_exactly", 8, 4, 20, 4},
                      SegmentCase{"several_hops_and_a_remainder", 8, 4, 21, 5},
                      SegmentCase{"hop_longer_than_the_segment", 2, 5, 13, 4}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace audio_insight_crnn
