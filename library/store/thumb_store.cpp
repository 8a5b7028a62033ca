#include "library/store/thumb_store.h"

#include <xxhash.h>

#include <cstring>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/scrambler.h"
#include "imaging/jpeg_codec.h"
#include "imaging/jpeg_metadata.h"

namespace {

// Four unrelated seeds, one per word of the key.
constexpr uint32_t kThumbKeySeeds[4] = {0x6B656C76, 0x9E3779B1, 0x7F4A7C15, 0x2545F491};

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

bool ThumbStore::Open() {
    if (m_store) return true;
    if (!QZCreateDirectories(m_folder)) return false;
    QZRefPtr<QZRecordStore<uint32_t>> store(new QZRecordStore<uint32_t>());
    store->SetPath(BasePath());
    if (!store->Open()) return false;
    m_store = store;
    return true;
}

bool ThumbStore::Read(uint32_t id, QZByteBuffer* out, bool* checked, uint64_t* changes) {
    if (!m_store) return false;
    {
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        if (!m_store->Get(id, out)) return false;
        if (checked) *checked = IsChecked(id);
        if (changes) *changes = m_changes;
    }
    uint8_t key[16];
    DeriveThumbKey(id, key);
    QZScrambler::Unscramble(out->GetData(), size_t(out->GetSize()), out->GetData(), key);
    return true;
}

bool ThumbStore::Get(uint32_t id, QZByteBuffer* out) { return Read(id, out, nullptr, nullptr); }

bool ThumbStore::GetWholeJpeg(uint32_t id, QZByteBuffer* out) {
    bool checked = false;
    uint64_t changes = 0;
    if (!Read(id, out, &checked, &changes)) return false;
    if (checked) return true;
    if (QZIsWholeJpeg(out->GetData(), out->GetSize())) {
        QZJpegDecodeOptions options;
        options.data = out->GetData();
        options.size = out->GetSize();
        options.scale = kQZJpegScaleEighth;
        options.strict = true;
        if (QZDecodeJpeg(options)) {
            boost::lock_guard<boost::mutex> hold(m_store->GetLock());
            // A record put or removed meanwhile may not be the one checked. A set that cannot
            // grow only means the next serve checks again.
            if (changes == m_changes) m_checked.Set(id, QZNoValue());
            return true;
        }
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
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    m_store->Remove(chosen);
    ++m_changes;
    m_checked.Remove(chosen);
    if (!copied || size <= 0 || !m_store->Put(chosen, copy.GetData(), copy.GetSize())) return false;
    *id = chosen;
    return true;
}

bool ThumbStore::Remove(uint32_t id) {
    if (!m_store) return false;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    ++m_changes;
    m_checked.Remove(id);
    return m_store->Remove(id);
}

void ThumbStore::ForgetChecks() {
    ++m_changes;
    m_checked.Reset();
}

bool ThumbStore::Clear() {
    if (m_store) {
        bool cleared = m_store->Clear();
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        ForgetChecks();
        return cleared;
    }
    QZRefPtr<QZRecordStore<uint32_t>> store(new QZRecordStore<uint32_t>());
    store->SetPath(BasePath());
    return store->Clear();
}

bool ThumbStore::Flush() { return m_store && m_store->Flush(); }

void ThumbStore::Close() {
    if (!m_store) return;
    m_store->Flush();
    m_store->Close();
    {
        boost::lock_guard<boost::mutex> hold(m_store->GetLock());
        ForgetChecks();
    }
    m_store.Reset();
}
