// Names on Windows are UTF-16, and a UTF-16 name may hold a lone surrogate,
// which no UTF-8 can carry.  Inside the tool such a name is WTF-8: UTF-8
// in which a surrogate that is not half of a pair takes the 3-byte form of
// its value, so that every name, a malformed one too, comes back exactly
// as it was.  The conversion is plain code over char16_t, built and tested
// on every system; the Windows layer holds the wchar_t names.
#pragma once

#include <cstddef>

// The COUNT units at UNITS, none of them zero, in WTF-8: each high
// surrogate followed by a low one as the 4-byte form of the code point
// they stand for, every other unit, a lone surrogate too, as the 1- to
// 3-byte form of its value.  NUL-terminated, in memory of its own
// (std::free), or null when memory runs out.
char* wtf8_encode(const char16_t* units, std::size_t count);

// The NUL-terminated WTF-8 string TEXT in UTF-16, NUL-terminated, in
// memory of its own (std::free), with the number of units in *COUNT where
// COUNT is not null.  Null when memory runs out, and for any TEXT that
// wtf8_encode does not write: a byte that starts no sequence, a sequence
// cut short, an overlong form, a value above U+10FFFF, or a high and a
// low surrogate written one after the other, where the encoder writes
// the pair as one code point.
char16_t* wtf8_decode(const char* text, std::size_t* count);
