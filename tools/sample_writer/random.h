// Seeded random numbers whose sequence is the same on every platform: both
// the engine (xoshiro256**) and the cutting of ranges from it are written
// out here, since the standard library's distributions differ between
// implementations. The engine is several times faster than mt19937_64,
// which matters for installations of hundreds of megabytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vantor::sample {

class SampleRandom {
 public:
  explicit SampleRandom(uint64_t seed);

  // A stream of its own for one file, so that the bytes of a file depend only
  // on the seed, the file's name and what the file itself holds.
  static SampleRandom ForFile(uint64_t seed, std::string_view tag);

  uint64_t Next() {
    const uint64_t result = Rotate(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotate(state_[3], 45);
    return result;
  }
  // 32 random bits: each draw of the engine serves two of them.
  uint32_t Next32() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const uint64_t x = Next();
    spare_ = static_cast<uint32_t>(x >> 32);
    has_spare_ = true;
    return static_cast<uint32_t>(x);
  }
  // 0 .. bound - 1; bound must be above 0.
  uint64_t Below(uint64_t bound);
  // lo .. hi, both included; lo <= hi.
  int64_t Between(int64_t lo, int64_t hi);
  // True in `percent` of 100 draws.
  bool Chance(unsigned percent) { return Below(100) < percent; }
  void Fill(std::span<uint8_t> bytes);

 private:
  static uint64_t Rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t state_[4];
  uint32_t spare_ = 0;
  bool has_spare_ = false;
};

}  // namespace vantor::sample
