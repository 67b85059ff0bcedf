// The WTF-8 codec on arbitrary input, read two ways.  As UTF-16 units (two
// bytes each, up to the first zero unit), encoding then decoding gives
// every unit back.  As a byte string (up to the first NUL), whatever the
// decoder takes, the encoder writes back byte for byte: the decoder never
// yields what the encoder would not give back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "system/wtf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0)
            break;
        units += unit;
    }
    char* text = wtf8_encode(units.data(), units.size());
    CHECK(text != nullptr);
    std::size_t count = 0;
    char16_t* back = wtf8_decode(text, &count);
    CHECK(back != nullptr && count == units.size() && std::u16string(back, count) == units);
    std::free(back);
    std::free(text);

    // A copy of its own, so that a read past its NUL is caught.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    char16_t* taken = wtf8_decode(bytes.c_str(), &count);
    if (taken != nullptr) {
        char* again = wtf8_encode(taken, count);
        CHECK(again != nullptr && std::string(again) == bytes.c_str());
        std::free(again);
    }
    std::free(taken);
    return 0;
}
