// A channel's sample history, oldest first, with front trimming that never
// reallocates once reserved: trimming moves a start index, and the storage is
// compacted only when an append would not fit.
#pragma once

#include <cstddef>
#include <vector>

namespace cvsb::analysis {

class History {
public:
    explicit History(std::size_t reserve) { data_.reserve(reserve); }

    std::size_t size() const { return data_.size() - begin_; }
    // The newest `k` samples (k at most size()), oldest first.
    const float* newest(std::size_t k) const { return data_.data() + data_.size() - k; }

    void append(const float* p, std::size_t n) {
        if (n == 0) return;
        if (data_.size() + n > data_.capacity() && begin_ > 0) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(begin_));
            begin_ = 0;
        }
        data_.insert(data_.end(), p, p + n);
    }
    void keep_newest(std::size_t k) {
        if (size() > k) begin_ = data_.size() - k;
    }
    void clear() {
        data_.clear();
        begin_ = 0;
    }

private:
    std::vector<float> data_;
    std::size_t begin_ = 0;
};

}  // namespace cvsb::analysis
