// Bytes that a connection's request or response gathers again for every request: emptying keeps
// the block, so that a connection that answers one request after the other stops allocating once
// its blocks are as large as its heads. A block grown past kQZHttpBytesKeptCapacity is let go at
// the next emptying, so an idle connection holds no more than that for each of them.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/byte_buffer.h"

constexpr int32_t kQZHttpBytesKeptCapacity = 32768;

class QZHttpBytes {
public:
    uint8_t* GetData() { return m_block.GetData(); }
    const uint8_t* GetData() const { return m_block.GetData(); }
    int32_t GetSize() const { return m_size; }

    void Clear() {
        m_size = 0;
        if (m_block.GetSize() > kQZHttpBytesKeptCapacity) m_block.Free();
    }
    // Drops the bytes from size on (size at most the current size).
    void Shrink(int32_t size) {
        if (size >= 0 && size < m_size) m_size = size;
    }
    // Size grows by n (new bytes not cleared); the first new byte, null when memory ran out (the
    // bytes are then unchanged). Earlier pointers into the bytes may move.
    uint8_t* Extend(int32_t n) {
        if (n < 0 || n > kQZMaxByteBufferSize - m_size) return nullptr;
        int32_t needed = m_size + n;
        if (needed > m_block.GetSize()) {
            int64_t grown = int64_t(m_block.GetSize()) + m_block.GetSize() / 2;
            if (grown < kMinimumBlock) grown = kMinimumBlock;
            if (grown < needed) grown = needed;
            if (grown > kQZMaxByteBufferSize) grown = kQZMaxByteBufferSize;
            if (!m_block.Resize(static_cast<int32_t>(grown))) return nullptr;
        }
        uint8_t* first = m_block.GetData() + m_size;
        m_size = needed;
        return first;
    }
    bool Append(const void* bytes, int32_t n) {
        if (n == 0) return true;
        uint8_t* to = Extend(n);
        if (!to) return false;
        std::memcpy(to, bytes, static_cast<size_t>(n));
        return true;
    }

private:
    static constexpr int32_t kMinimumBlock = 256;

    // Its size is the capacity; m_size bytes of it are in use.
    QZByteBuffer m_block;
    int32_t m_size = 0;
};
