// The value encoding against msgpack-c on the same data: dictionaries of 10,000 and 100,000 mixed entries
// (strings, integers, blobs and small nested dictionaries). Both sides encode from the same
// in-memory tree and decode into a tree of their own (ours: counted values; msgpack: objects in
// a zone). The run ends with the time ratios (above 1: ours is slower); each benchmark also
// reports its throughput (bytes_per_second) over its own encoded size.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/memory.h"
#include "foundation/value.h"
#include "foundation/value_codec.h"

namespace {

// These counts serve as the Arg, pick the tree in Data and are the entry count that both decoders
// must find.
constexpr int kSmall = 10000;
constexpr int kLarge = 100000;
// Each MakeData call restarts the generator from this seed and consumes it the same way for each
// entry, so the 10,000 entries of the small tree match the first 10,000 of the large one.
constexpr uint32_t kSeed = 12345;

QZRefPtr<QZDictionary> MakeData(int entries) {
    std::mt19937 rng(kSeed);
    QZRefPtr<QZDictionary> d(new QZDictionary());
    // The lambda returns a string of len random lowercase letters, with a terminator written after
    // them.
    auto text = [&rng](int len) {
        QZStringA s;
        char* p = s.PrepareBuffer(len);
        for (int j = 0; j < len; ++j) p[j] = char('a' + rng() % 26);
        p[len] = 0;
        return s;
    };
    for (int i = 0; i < entries; ++i) {
        // The keys are 1, 8, 15, ... (entry 3 gets 22), all distinct, so the top dictionary holds
        // exactly `entries` keys and the decode checks can compare counts.
        uint32_t key = uint32_t(i) * 7 + 1;
        // i % 4 cycles the types: 0 is an int64, 1 a string of 0–47 letters, 2 a blob of 0–95
        // bytes, 3 a nested dictionary of three entries.
        switch (i % 4) {
        // The shift of 0 to 23 bits spreads the integers over many widths rather than only 32-bit
        // ones.
        case 0: d->SetValue(key, QZValue::NewInt64(int64_t(rng()) << (rng() % 24))); break;
        case 1: d->SetValue(key, new QZStringValue(text(int(rng() % 48)))); break;
        case 2: {
            auto* blob = new QZBlob();
            std::vector<uint8_t> bytes(rng() % 96);
            for (auto& b : bytes) b = uint8_t(rng());
            blob->SetBytes(bytes.data(), int32_t(bytes.size()));
            d->SetValue(key, blob);
            break;
        }
        default: {
            auto* inner = new QZDictionary();
            inner->SetValue(1, QZValue::NewUInt32(rng()));
            inner->SetValue(2, QZValue::NewInt64(int64_t(rng())));
            inner->SetValue(3, new QZStringValue(text(12)));
            d->SetValue(key, inner);
        }
        }
    }
    return d;
}

// Made on the arena in main and released there before the arena is turned off.
QZRefPtr<QZDictionary> g_small;
QZRefPtr<QZDictionary> g_large;
// An Arg of 100000 selects the large tree; any other value selects the small one.
const QZDictionary* Data(const benchmark::State& state) { return state.range(0) == kLarge ? g_large : g_small; }

// ---- Ours ----

QZByteBuffer EncodeOurs(const QZDictionary* data) {
    QZValueWriter writer;
    // Only the dictionary's body is written, which the decoder parses back as a dictionary;
    // DetachTo then hands the written bytes to out.
    writer.WriteDictionaryBody(data);
    QZByteBuffer out;
    writer.DetachTo(&out);
    return out;
}

void BM_Value_EncodeQZ(benchmark::State& state) {
    int64_t size = 0;
    for (auto _ : state) {
        QZByteBuffer out = EncodeOurs(Data(state));
        // The input never changes, so the size from the last iteration is the size for all of
        // them.
        size = out.GetSize();
        benchmark::DoNotOptimize(out.GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    // The "bytes" counter shows each encoding's size beside its time, so the two encodings can be
    // compared on size as well.
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_Value_EncodeQZ)->Arg(kSmall)->Arg(kLarge);

void BM_Value_DecodeQZ(benchmark::State& state) {
    // The bytes are encoded once, before the loop, so only parsing and releasing the tree are
    // timed.
    QZByteBuffer encoded = EncodeOurs(Data(state));
    for (auto _ : state) {
        QZRefPtr<QZDictionary> d(QZParseValue(encoded));
        // A parse that fails or yields a different count marks the run as failed.
        if (!d || d->Count() != uint32_t(state.range(0))) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(d.Get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * encoded.GetSize());
}
BENCHMARK(BM_Value_DecodeQZ)->Arg(kSmall)->Arg(kLarge);

// ---- msgpack-c on the same tree ----

void PackValue(msgpack_packer* pk, const QZValue* v);

void PackDictionary(msgpack_packer* pk, const QZDictionary* d) {
    // The map header declares Count() pairs, so ForEach must visit exactly that many entries for
    // the stream to stay well formed.
    msgpack_pack_map(pk, d->Count());
    d->ForEach([pk](uint32_t key, const QZValue* v) {
        msgpack_pack_uint32(pk, key);
        PackValue(pk, v);
    });
}

// The five types that MakeData produces each map to a msgpack type; kUInt32 occurs only in the
// nested dictionaries, and any other type is packed as nil.
void PackValue(msgpack_packer* pk, const QZValue* v) {
    switch (v->GetType()) {
    case QZType::kInt64: msgpack_pack_int64(pk, QZValue::GetInt64(v)); break;
    case QZType::kUInt32: msgpack_pack_uint32(pk, QZValue::GetUInt32(v)); break;
    case QZType::kString: {
        const QZStringA& s = static_cast<const QZStringValue*>(v)->GetUtf8();
        msgpack_pack_str(pk, size_t(s.GetLength()));
        msgpack_pack_str_body(pk, s.GetText(), size_t(s.GetLength()));
        break;
    }
    case QZType::kBlob: {
        auto* b = static_cast<const QZBlob*>(v);
        msgpack_pack_bin(pk, size_t(b->GetSize()));
        msgpack_pack_bin_body(pk, b->GetData(), size_t(b->GetSize()));
        break;
    }
    case QZType::kDictionary: PackDictionary(pk, static_cast<const QZDictionary*>(v)); break;
    default: msgpack_pack_nil(pk);
    }
}

void BM_Value_EncodeMsgpack(benchmark::State& state) {
    size_t size = 0;
    for (auto _ : state) {
        // The buffer is made and freed in each iteration, so its allocation is timed, as the
        // QZByteBuffer is on our side.
        msgpack_sbuffer buffer;
        msgpack_sbuffer_init(&buffer);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &buffer, msgpack_sbuffer_write);
        PackDictionary(&pk, Data(state));
        size = buffer.size;
        benchmark::DoNotOptimize(buffer.data);
        msgpack_sbuffer_destroy(&buffer);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_Value_EncodeMsgpack)->Arg(kSmall)->Arg(kLarge);

void BM_Value_DecodeMsgpack(benchmark::State& state) {
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buffer, msgpack_sbuffer_write);
    // The bytes are packed once, before the loop, so only unpacking is timed.
    PackDictionary(&pk, Data(state));
    for (auto _ : state) {
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        size_t offset = 0;
        // A single unpack_next call decodes the whole top-level map into the result's zone, and
        // its size must equal the entry count.
        if (msgpack_unpack_next(&result, buffer.data, buffer.size, &offset) != MSGPACK_UNPACK_SUCCESS ||
            result.data.via.map.size != uint32_t(state.range(0)))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(result.data.via.map.ptr);
        // Destroying the result frees its zone each iteration, matching the release of our decoded
        // tree at the end of each iteration.
        msgpack_unpacked_destroy(&result);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size));
    msgpack_sbuffer_destroy(&buffer);
}
BENCHMARK(BM_Value_DecodeMsgpack)->Arg(kSmall)->Arg(kLarge);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The program runs on the library's arena; measure there too.
    QZSetCustomAllocator();
    // The trees are built after the arena is switched on, so their nodes come from it.
    g_small = MakeData(kSmall);
    g_large = MakeData(kLarge);
    {
        KelvoRatioReporter::Pairs pairs;
        for (int entries : {kSmall, kLarge}) {
            std::string arg = "/" + std::to_string(entries);
            // Each pair sets our run against msgpack's for the same direction and size, for
            // example "BM_Value_EncodeQZ/10000" against "BM_Value_EncodeMsgpack/10000".
            pairs.emplace_back("BM_Value_EncodeQZ" + arg, "BM_Value_EncodeMsgpack" + arg);
            pairs.emplace_back("BM_Value_DecodeQZ" + arg, "BM_Value_DecodeMsgpack" + arg);
        }
        KelvoRatioReporter reporter(pairs);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        // The ratios are printed only once every benchmark has reported.
        reporter.PrintRatios();
    }
    g_small.Reset();
    g_large.Reset();
    QZClearCustomAllocator();
    benchmark::Shutdown();
    return 0;
}
