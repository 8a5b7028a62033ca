#include "library/store/thumb_store.h"

#include <xxhash.h>
#if KELVO_HAVE_XXH3_DISPATCH
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include <cstring>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/scrambler.h"
#include "foundation/value_codec.h"
#include "imaging/jpeg_codec.h"
#include "imaging/jpeg_metadata.h"

namespace {

// Four unrelated seeds, one per word of the key.
constexpr uint32_t kThumbKeySeeds[4] = {0x6B656C76, 0x9E3779B1, 0x7F4A7C15, 0x2545F491};

// XXH3-64 of the bytes. Every record read first after an open is hashed before it is served, so
// the hash is what a restart adds to a serve: the entry that picks the widest vector unit at run
// time (AVX2, AVX-512) hashes a thumbnail in a quarter of the time of the baseline SSE2 entry, to
// the same value.
uint64_t DigestOf(const void* bytes, int32_t size) {
#if KELVO_HAVE_XXH3_DISPATCH
    return XXH3_64bits_dispatch(bytes, size_t(size));
#else
    return XXH3_64bits(bytes, size_t(size));
#endif
}

// Whole JPEG markers and image data that decode strictly.
bool DecodesStrictly(const QZByteBuffer& bytes) {
    if (!QZIsWholeJpeg(bytes.GetData(), bytes.GetSize())) return false;
    QZJpegDecodeOptions options;
    options.data = bytes.GetData();
    options.size = bytes.GetSize();
    options.scale = kQZJpegScaleEighth;
    options.strict = true;
    return bool(QZDecodeJpeg(options));
}

}  // namespace

void DeriveThumbKey(uint32_t value, uint8_t key[16]) {
    uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    for (int i = 0; i < 4; ++i) {
        uint32_t w = XXH32(le, sizeof le, kThumbKeySeeds[i]);
        for (int b = 0; b < 4; ++b) key[4 * i + b] = uint8_t(w >> (8 * b));
    }
}

bool QZScrambledCopy(const void* bytes, int32_t size, const uint8_t key[16], QZByteBuffer* out) {
    if (size <= 0) {
        out->Free();
        return true;
    }
    if (!out->SetSize(size)) return false;
    QZScrambler::Scramble(bytes, size_t(size), out->GetData(), key);
    return true;
}

QZString ThumbStore::BasePath() const { return QZCombinePath(m_folder, QZString(u"thumbs")); }

QZString ThumbStore::SumsPath() const { return QZCombinePath(m_folder, QZString(u"thumbs.sums")); }

bool ThumbStore::Open() {
    if (m_store) return true;
    if (!QZCreateDirectories(m_folder)) return false;
    QZRefPtr<QZRecordStore<uint32_t>> store(new QZRecordStore<uint32_t>());
    store->SetPath(BasePath());
    if (!store->Open()) return false;
    m_store = store;
    LoadDigests();
    return true;
}

bool ReadThumbDigests(const QZByteBuffer& payload, QZTArray<ThumbDigestEntry>* out) {
    out->SetSize(0);
    QZValueReader reader(payload);
    const uint32_t version = reader.ReadUInt32();
    const uint32_t count = reader.ReadUInt32();
    if (reader.HasError() || version != kThumbDigestsVersion ||
        uint64_t(count) * kThumbDigestEntrySize != uint64_t(reader.GetRemaining()) || !out->SetSize(int32_t(count)))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        (*out)[int32_t(i)].id = reader.ReadUInt32();
        (*out)[int32_t(i)].sum = reader.ReadUInt64();
    }
    return true;
}

void ThumbStore::LoadDigests() {
    QZByteBuffer payload;
    QZTArray<ThumbDigestEntry> entries;
    const bool read = QZReadDataFile(SumsPath(), &payload) == 0;
    const bool usable = read && ReadThumbDigests(payload, &entries);
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    for (int32_t i = 0; i < entries.Count(); ++i) {
        Digest digest;
        digest.sum = entries[i].sum;
        // A digest of a record that is gone is dropped; one that cannot be kept costs a decode.
        if (m_store->Contains(entries[i].id) && m_digests.Set(entries[i].id, digest)) continue;
        m_digestsChanged = true;
    }
    // A file that could not be used is written anew at the next flush.
    if (read && !usable) m_digestsChanged = true;
}

bool ThumbStore::WriteDigests() {
    QZValueWriter writer;
    {
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        if (!m_digestsChanged) return true;
        writer.WriteUInt32(kThumbDigestsVersion);
        writer.WriteUInt32(m_digests.Count());
        m_digests.ForEach([&](const auto* node) {
            writer.WriteUInt32(node->key);
            writer.WriteUInt64(node->value.sum);
        });
        if (writer.GetError() != 0) return false;
        m_digestsChanged = false;
    }
    if (QZWriteDataFile(SumsPath(), writer.GetData(), writer.GetSize())) return true;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    m_digestsChanged = true;
    return false;
}

bool ThumbStore::Read(uint32_t id, QZByteBuffer* out, Known* known, uint64_t* changes) {
    if (!m_store) return false;
    {
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        if (!m_store->Get(id, out)) return false;
        if (known) {
            const auto* node = m_digests.Find(id);
            known->known = node != nullptr;
            if (node) known->digest = node->value;
        }
        if (changes) *changes = m_changes;
    }
    uint8_t key[16];
    DeriveThumbKey(id, key);
    QZScrambler::Unscramble(out->GetData(), size_t(out->GetSize()), out->GetData(), key);
    return true;
}

bool ThumbStore::Get(uint32_t id, QZByteBuffer* out) { return Read(id, out, nullptr, nullptr); }

bool ThumbStore::GetWholeJpeg(uint32_t id, QZByteBuffer* out) {
    Known known;
    uint64_t changes = 0;
    if (!Read(id, out, &known, &changes)) return false;
    if (known.digest.checked) return true;
    const uint64_t sum = DigestOf(out->GetData(), out->GetSize());
    const bool matches = known.known && known.digest.sum == sum;
    if (!matches) m_decodes.fetch_add(1, std::memory_order_relaxed);
    if (matches || DecodesStrictly(*out)) {
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        // A record put or removed meanwhile may not be the one checked. A map that cannot grow
        // only means the next serve checks again.
        Digest digest;
        digest.sum = sum;
        digest.checked = true;
        if (changes == m_changes && m_digests.Set(id, digest) && !matches) m_digestsChanged = true;
        return true;
    }
    out->Free();
    Remove(id);
    return false;
}

bool ThumbStore::Put(uint32_t* id, const void* bytes, int32_t size) {
    const uint32_t wanted = *id;
    *id = 0;
    if (!m_store) return false;
    // The id is chosen first and held by an empty entry, so the record is scrambled once, outside
    // the lock, under the key of the id it is written under.
    uint32_t chosen = wanted;
    {
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        if (!(chosen & 1) || m_store->Contains(chosen)) m_store->NewKey(&chosen);
        if (!m_store->Put(chosen, nullptr, 0)) return false;
    }
    uint8_t key[16];
    DeriveThumbKey(chosen, key);
    QZByteBuffer copy;
    bool copied = QZScrambledCopy(bytes, size, key, &copy);
    Digest digest;
    digest.sum = size > 0 ? DigestOf(bytes, size) : 0;
    digest.checked = true;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    m_store->Remove(chosen);
    ++m_changes;
    m_digestsChanged = m_digests.Remove(chosen) || m_digestsChanged;
    if (!copied || size <= 0 || !m_store->Put(chosen, copy.GetData(), copy.GetSize())) return false;
    // A digest that cannot be kept only costs a decode at the first serve.
    if (m_digests.Set(chosen, digest)) m_digestsChanged = true;
    *id = chosen;
    return true;
}

bool ThumbStore::Remove(uint32_t id) {
    if (!m_store) return false;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    ++m_changes;
    m_digestsChanged = m_digests.Remove(id) || m_digestsChanged;
    return m_store->Remove(id);
}

void ThumbStore::ForgetDigests() {
    ++m_changes;
    m_digests.Reset();
    m_digestsChanged = false;
}

bool ThumbStore::Clear() {
    if (m_store) {
        bool cleared = m_store->Clear();
        {
            boost::lock_guard<boost::mutex> hold(m_store->GetLock());
            ForgetDigests();
        }
        return QZDeleteFile(SumsPath()) && cleared;
    }
    QZRefPtr<QZRecordStore<uint32_t>> store(new QZRecordStore<uint32_t>());
    store->SetPath(BasePath());
    bool cleared = store->Clear();
    return QZDeleteFile(SumsPath()) && cleared;
}

bool ThumbStore::Flush() { return m_store && m_store->Flush() && WriteDigests(); }

void ThumbStore::Close() {
    if (!m_store) return;
    if (m_store->Flush()) WriteDigests();
    m_store->Close();
    {
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        ForgetDigests();
    }
    m_store.Reset();
}
