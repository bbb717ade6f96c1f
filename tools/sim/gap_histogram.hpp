// Every gap of one client, in a fixed number of log-linear buckets: the
// percentiles of a soak of any length in the same small memory, within a
// stated resolution. Gaps are counted in whole microseconds: exactly below
// 2 * sub_buckets of them, and above that in sub_buckets buckets per power
// of two, so that a percentile is reported within resolution of the gap it
// stands for. The largest gap is kept exactly.
#pragma once

#include "events.hpp"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace revozavoz::sim {

class gap_histogram {
public:
    static constexpr unsigned sub_bits = 7;
    static constexpr std::uint64_t sub_buckets = std::uint64_t{1} << sub_bits;
    // Up to 2^top_octave microseconds (71 years): longer than any timeout,
    // which bounds every gap. Longer ones would share the last bucket.
    static constexpr unsigned top_octave = 51;
    static constexpr std::size_t bucket_count = 2 * sub_buckets + (top_octave - sub_bits - 1) * sub_buckets;
    // A reported percentile is within this fraction of the gap it stands
    // for (half a bucket's width), or within a microsecond below 2 *
    // sub_buckets microseconds.
    static_assert((std::uint64_t{1} << top_octave) > std::uint64_t{INT32_MAX} * 1'000'000);
    static constexpr double resolution = 1.0 / static_cast<double>(2 * sub_buckets);

    void add(duration gap);
    std::uint64_t count() const { return count_; }
    duration max() const { return max_; }
    // The gap at rank ceil(percent * count / 100) of all gaps in order
    // (nearest rank); nothing before the first gap.
    duration percentile(unsigned percent) const;

private:
    static std::size_t bucket_of(std::uint64_t micros);
    // The middle of a bucket, in microseconds.
    static double middle_of(std::size_t bucket);

    std::array<std::uint64_t, bucket_count> counts_{};
    std::uint64_t count_ = 0;
    duration max_{};
};

}  // namespace revozavoz::sim
