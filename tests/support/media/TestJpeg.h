#pragma once
// JPEG frames for the media tests and benchmarks, encoded with TurboJPEG from a known
// pattern so the real decode path runs on them.
#include <cstdint>
#include <vector>

// Colour bars with a frame-number dependent marker square, RGB24.
std::vector<uint8_t> testPattern(uint32_t width, uint32_t height, uint32_t frame = 0);
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, int quality = 85,
                                bool subsample422 = true);
// The same stream with every DHT segment removed, as many capture devices send it.
std::vector<uint8_t> stripHuffmanTables(const std::vector<uint8_t>& jpeg);
// Largest per-channel difference between two RGB24 images of one size.
int maxChannelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
double meanChannelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
