/*
 * Counts gaps in buckets that widen with the gap, and reads percentiles back from the counts.
 * add() and percentile() depend on bucket_of() and middle_of() being inverses up to a bucket's
 * width.
 */
#include "gap_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace revozavoz::sim {

std::size_t gap_histogram::bucket_of(std::uint64_t micros) {
    if (micros < 2 * sub_buckets) return static_cast<std::size_t>(micros);
    const unsigned octave = static_cast<unsigned>(std::bit_width(micros)) - 1;
    if (octave >= top_octave) return bucket_count - 1;
    const std::uint64_t within = (micros >> (octave - sub_bits)) - sub_buckets;
    // 1000 has octave 9: 1000 >> 2 is 250, within is 122, and the bucket is 256 + 128 + 122 = 506.
    // middle_of(506) goes back to 1000 and adds half the width of 4, giving 1002.
    return static_cast<std::size_t>(2 * sub_buckets + (octave - sub_bits - 1) * sub_buckets + within);
}

double gap_histogram::middle_of(std::size_t bucket) {
    if (bucket < 2 * sub_buckets) return static_cast<double>(bucket) + 0.5;
    const std::size_t past = bucket - 2 * sub_buckets;
    const unsigned shift = static_cast<unsigned>(past / sub_buckets) + 1;
    const std::uint64_t lower = (sub_buckets + past % sub_buckets) << shift;
    return static_cast<double>(lower) + static_cast<double>(std::uint64_t{1} << shift) / 2;
}

void gap_histogram::add(duration gap) {
    // A negative gap would turn into a huge unsigned number and land in the last bucket.
    gap = std::max(gap, duration{});
    ++counts_[bucket_of(static_cast<std::uint64_t>(gap.count()) / 1000)];
    ++count_;
    max_ = std::max(max_, gap);
}

duration gap_histogram::percentile(unsigned percent) const {
    if (count_ == 0) return {};
    // Rounds up: p50 of 3 gaps is rank 2. percent must not exceed 100, or the loop would run past
    // the buckets.
    const std::uint64_t rank = std::max<std::uint64_t>(1, (count_ * percent + 99) / 100);
    std::uint64_t seen = 0;
    std::size_t bucket = 0;
    while ((seen += counts_[bucket]) < rank) ++bucket;
    if (bucket == bucket_count - 1) return max_;
    const auto middle = duration(static_cast<duration::rep>(std::llround(middle_of(bucket) * 1000)));
    // A bucket's middle can lie above the largest gap recorded, hence the cap.
    return std::min(middle, max_);
}

}  // namespace revozavoz::sim
