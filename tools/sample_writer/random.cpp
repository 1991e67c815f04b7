#include "tools/sample_writer/random.h"

namespace vantor::sample {

namespace {

// SplitMix64 finaliser: spreads a seed that differs in one bit over all 64.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t HashTag(std::string_view tag) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : tag) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

}  // namespace

SampleRandom::SampleRandom(uint64_t seed) {
  // Consecutive SplitMix64 outputs never leave the state all zero.
  for (uint64_t& word : state_) {
    seed += 0x9E3779B97F4A7C15ull;
    word = Mix(seed);
  }
}

SampleRandom SampleRandom::ForFile(uint64_t seed, std::string_view tag) {
  return SampleRandom(Mix(Mix(seed) ^ HashTag(tag)));
}

uint64_t SampleRandom::Below(uint64_t bound) {
  // Lemire's multiply-and-shift: the high half of x * bound, with the few
  // products whose low half would bias the result drawn again. The division
  // is needed only in that rare case. Small bounds, nearly all of them, take
  // 32 bits at a time.
  if (bound <= 0xFFFFFFFFull) {
    uint64_t product = static_cast<uint64_t>(Next32()) * bound;
    uint32_t low = static_cast<uint32_t>(product);
    if (low < bound) {
      const uint32_t threshold = static_cast<uint32_t>((0x100000000ull - bound) % bound);
      while (low < threshold) {
        product = static_cast<uint64_t>(Next32()) * bound;
        low = static_cast<uint32_t>(product);
      }
    }
    return product >> 32;
  }
  unsigned __int128 product = static_cast<unsigned __int128>(Next()) * bound;
  uint64_t low = static_cast<uint64_t>(product);
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(Next()) * bound;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

int64_t SampleRandom::Between(int64_t lo, int64_t hi) {
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (span == UINT64_MAX) return static_cast<int64_t>(Next());
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + Below(span + 1));
}

void SampleRandom::Fill(std::span<uint8_t> bytes) {
  uint8_t* out = bytes.data();
  size_t left = bytes.size();
  // Lowest byte first, whatever the host's byte order, so that the files are
  // the same everywhere.
  for (; left >= 8; left -= 8, out += 8) {
    const uint64_t x = Next();
    for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(x >> (8 * k));
  }
  if (left > 0) {
    const uint64_t x = Next();
    for (size_t k = 0; k < left; ++k) out[k] = static_cast<uint8_t>(x >> (8 * k));
  }
}

}  // namespace vantor::sample
