// Splits the seeding commands of bench/run among the primaries of a
// cluster: reads inline commands ("SET key value") from stdin and appends
// each to DIR/node-I.txt, I the primary whose even range of the 16384 slots
// holds the key's slot (hash tags included), for redis-cli --pipe.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

uint16_t KeySlot(std::string_view key) {
  if (const size_t open = key.find('{'); open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  uint16_t crc = 0;
  for (const char c : key) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc % 16384;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR PRIMARIES\n", argv[0]);
    return 2;
  }
  const size_t n = std::strtoul(argv[2], nullptr, 10);
  if (n == 0) return 2;
  std::vector<std::unique_ptr<std::ofstream>> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::make_unique<std::ofstream>(std::string(argv[1]) + "/node-" +
                                                  std::to_string(i) + ".txt"));
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t start = line.find(' ') + 1;
    const std::string_view key =
        std::string_view(line).substr(start, line.find(' ', start) - start);
    // Range i holds the slots from i * 16384 / n, as bench/run assigns them.
    const size_t slot = KeySlot(key);
    size_t i = 0;
    while (i + 1 < n && (i + 1) * 16384 / n <= slot) ++i;
    *out[i] << line << '\n';
  }
  return 0;
}
