#pragma once
// Motion-JPEG frames of many USB capture devices leave out the Huffman tables (DHT) and
// rely on the standard tables of the JPEG standard's annex K; a baseline decoder needs
// them in the stream.
#include <cstddef>
#include <cstdint>

// True when the stream, read from SOI up to its first SOS, defines no Huffman table.
// False for anything that is not a well-formed marker sequence up to SOS.
bool jpegLacksHuffmanTables(const uint8_t* data, size_t size);

// Copies src into dst with one DHT segment holding the four standard tables inserted just
// before the first SOS. Returns the bytes written, 0 when src has no SOS or dst is smaller
// than size + standardHuffmanSegmentSize().
size_t insertStandardHuffmanTables(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity);

size_t standardHuffmanSegmentSize();
