#pragma once
// The packet index bookkeeping of one SRTP stream (RFC 3711 3.3.1, 3.3.2 and
// Appendix A): the index estimate from a 16-bit sequence number, and the
// replay window of indexes already taken.
//
// Pure, header-only; not thread-safe (the SrtpSession that owns a window
// serialises its calls).
#include <array>
#include <cstddef>
#include <cstdint>

namespace cricket {

inline constexpr uint64_t kSrtpMaxIndex = (uint64_t{1} << 48) - 1;  // 32-bit ROC, 16-bit sequence number

// The index of SRTP packet `seq` given the highest index so far: the
// rollover counter of `highest`, one less or one more, whichever puts the
// index within half the sequence space of `highest` (RFC 3711 Appendix A).
// While `highest` is at most 2^15 (no packet yet, or the first half of ROC
// 0), the index is `seq` with ROC 0: no ROC below 0 is guessed.
inline uint64_t EstimateSrtpIndex(uint64_t highest, uint16_t seq) {
  constexpr int kHalf = 0x8000;
  if (highest <= static_cast<uint64_t>(kHalf)) return seq;
  uint64_t roc = highest >> 16;
  const int localSeq = static_cast<uint16_t>(highest);
  if (localSeq < kHalf) {
    if (seq - localSeq > kHalf) --roc;
  } else if (localSeq - kHalf > seq) {
    ++roc;
  }
  return (roc << 16) | seq;
}

// The indexes taken within `Bits` of the highest one. A new window has
// highest index 0 and nothing taken, so index 0 is new.
template <size_t Bits>
class SrtpReplayWindow {
  static_assert(Bits % 64 == 0 && Bits > 0);

 public:
  enum class Verdict { kNew, kReplayed, kTooOld };

  uint64_t highest() const { return highest_; }

  Verdict Check(uint64_t index) const {
    if (index > highest_) return Verdict::kNew;
    uint64_t back = highest_ - index;
    if (back >= Bits) return Verdict::kTooOld;
    return (seen_[back / 64] >> (back % 64)) & 1 ? Verdict::kReplayed : Verdict::kNew;
  }

  // Marks `index` taken; call only for an index Check called new (and,
  // receiving, only once the packet has been authenticated).
  void Add(uint64_t index) {
    if (index > highest_) {
      Shift(index - highest_);
      highest_ = index;
    }
    uint64_t back = highest_ - index;
    seen_[back / 64] |= uint64_t{1} << (back % 64);
  }

 private:
  // Bit k of seen_ (word k / 64, bit k % 64) is index highest_ - k; a new
  // highest index moves every bit `by` places back.
  void Shift(uint64_t by) {
    constexpr size_t kWords = Bits / 64;
    if (by >= Bits) {
      seen_.fill(0);
      return;
    }
    const size_t words = static_cast<size_t>(by / 64);
    const unsigned bits = static_cast<unsigned>(by % 64);
    for (size_t w = kWords; w-- > 0;) {
      uint64_t v = 0;
      if (w >= words) {
        v = seen_[w - words] << bits;
        if (bits && w >= words + 1) v |= seen_[w - words - 1] >> (64 - bits);
      }
      seen_[w] = v;
    }
  }

  uint64_t highest_ = 0;
  std::array<uint64_t, Bits / 64> seen_{};
};

}  // namespace cricket
