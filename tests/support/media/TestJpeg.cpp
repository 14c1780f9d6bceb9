/*
 * Makes RGB test images, turns them into JPEG and measures how far two images are apart. A test
 * can take pixels from testPattern(), encode them with encodeJpeg(), drop the Huffman tables with
 * stripHuffmanTables(), and give the decoder's result and the original to one of the difference
 * functions. The functions share no state.
 */
#include "tests/support/media/TestJpeg.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <stdexcept>

std::vector<uint8_t> testPattern(uint32_t width, uint32_t height, uint32_t frame)
{
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    const uint32_t square = height / 4 ? height / 4 : 1;
    // The modulo keeps the square inside the picture. At 640x480 it is 120 wide: frame 10 puts it
    // at 160, and frame 40 at 640 % 520 = 120.
    const uint32_t sx = (frame * 16) % (width > square ? width - square : 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            const uint8_t* c = bars[(x * 8) / width];
            const bool marker = x >= sx && x < sx + square && y >= square && y < 2 * square;
            p[0] = marker ? 128 : c[0];
            p[1] = marker ? 64 : c[1];
            p[2] = marker ? 32 : c[2];
        }
    }
    return rgb;
}

std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, int quality,
                                bool subsample422)
{
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(tj, rgb.data(), static_cast<int>(width), static_cast<int>(width * 3),
                              static_cast<int>(height), TJPF_RGB, &out, &size, subsample422 ? TJSAMP_422 : TJSAMP_444,
                              quality, 0);
    std::vector<uint8_t> jpeg;
    if (r == 0)
        jpeg.assign(out, out + size);
    // Both are released before the throw, so a failed encode leaks nothing.
    tjFree(out);
    tjDestroy(tj);
    if (r != 0)
        throw std::runtime_error("JPEG encoding failed");
    return jpeg;
}

std::vector<uint8_t> stripHuffmanTables(const std::vector<uint8_t>& jpeg)
{
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0xDA) {
            out.insert(out.end(), jpeg.begin() + static_cast<long>(at), jpeg.end());
            return out;
        }
        // The length counts its own two bytes but not the marker's: 418 means the next segment
        // starts 420 further on.
        const size_t length = (static_cast<size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (marker != 0xC4)
            out.insert(out.end(), jpeg.begin() + static_cast<long>(at), jpeg.begin() + static_cast<long>(at + 2 + length));
        at += 2 + length;
    }
    throw std::runtime_error("no start of scan");
}

int maxChannelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // 256 is above the largest possible difference of 255, so images of different size fail a
    // limit check.
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
    return worst;
}

double meanChannelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Empty images also give 256 here, since there is nothing to divide by, while
    // maxChannelDifference() gives 0 for two of them.
    if (a.size() != b.size() || a.empty())
        return 256;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return sum / static_cast<double>(a.size());
}
