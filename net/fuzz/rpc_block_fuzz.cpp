// Any bytes as what a peer sends: a handshake packet, and a run of RPC blocks whose fragments go
// through the reassembly the receive loop uses; then the same bytes cut into fragment pieces with a
// total taken from the input. Nothing may read outside the input or allocate past the caps, and a
// message that comes back must encode again.
#include <cstdint>
#include <cstdlib>

#include "net/message.h"
#include "net/rpc_connection.h"
#include "net/rpc_message.h"

namespace {
constexpr size_t kMaxPieces = 16;

void CheckEncodes(const QZMessage* m) {
    QZByteBuffer out;
    if (!m->Encode(kQZRpcDefaultCompression, &out)) std::abort();
    QZRefPtr<QZMessage> again = QZMessage::FromBuffer(out);
    if (!again || again->GetKind() != m->GetKind()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    {
        QZMemoryStream stream(data, int32_t(size));
        QZRefPtr<QZMessage> handshake = QZMessage::Read(&stream);
        (void)handshake;
    }

    QZFragmentAssembler assembler;
    QZMemoryStream stream(data, int32_t(size));
    for (int i = 0; i < 16 && stream.IsGood(); ++i) {
        QZRefPtr<QZMessage> m = QZMessage::ReadBlock(&stream);
        if (!m) break;
        CheckEncodes(m.Get());
        if (m->GetKind() != kQZRpcFragment) {
            assembler.Discard();
            continue;
        }
        QZRefPtr<QZMessage> whole = assembler.Take(m.Get());
        if (whole) CheckEncodes(whole.Get());
    }

    // The raw bytes as pieces: byte 0 gives the piece size, bytes 1 to 4 the announced total. At
    // most kMaxPieces of them: each piece is a whole message made, encoded and read back, and one
    // per byte of a large input would spend the run on copies rather than on new cases.
    if (size < 6) return 0;
    int32_t piece = 1 + data[0];
    if ((size - 5) / size_t(piece) >= kMaxPieces) piece = int32_t((size - 5) / kMaxPieces + 1);
    uint32_t total = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
    QZFragmentAssembler pieces;
    for (size_t at = 5; at < size; at += size_t(piece)) {
        int32_t n = int32_t(size - at) < piece ? int32_t(size - at) : piece;
        QZRefPtr<QZMessage> fragment = QZMessage::CreateFragment(1, total, at == 5, data + at, n);
        QZByteBuffer block;
        if (!fragment->Encode(0, &block)) std::abort();
        QZRefPtr<QZMessage> back = QZMessage::FromBuffer(block);
        if (!back) std::abort();
        QZRefPtr<QZMessage> whole = pieces.Take(back.Get());
        if (whole) CheckEncodes(whole.Get());
    }
    return 0;
}
