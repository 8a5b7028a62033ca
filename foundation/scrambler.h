// QZScrambler: the keyed scrambler of the data files and record stores. Not a cipher: it keeps
// the files from being read or edited casually. The keystream is xxHash32-style state over a
// 16-byte key, and every step is fed the plaintext, so each output word depends on the key and
// on all earlier plaintext of its lane: in 16-byte blocks of four lanes while they last, then a
// single state for the remaining words and bytes. Input and output may be the same buffer; any
// alignment works. The length never changes, and a call keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>

class QZScrambler {
public:
    static constexpr size_t kKeySize = 16;

    // count bytes of input into output under the 16-byte key.
    static void Scramble(const void* input, size_t count, void* output, const void* key);
    // The inverse under the same key.
    static void Unscramble(const void* input, size_t count, void* output, const void* key);
};
