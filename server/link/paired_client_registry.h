// The registry of the phones linked to this computer: one PairedClient record
// (server/link/paired_client.h) per phone ever paired, in the order they were added. The link
// server owns it and keeps it in server.cfg; session threads look records up and add them, the
// user interface lists them and unlinks phones.
//
// The registry's lock comes first in the link server's lock order (server/link/paired_client.h):
// a record's lock, and through it a session's, may be taken under it.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "server/link/paired_client.h"
#include "server/link/phone_session.h"
#include "server/link/stored_list.h"

using PairedClientArray = QZArray<QZRefPtr<PairedClient>>;

class PairedClientRegistry : public QZMTRefClass {
public:
    PairedClientRegistry() = default;
    ~PairedClientRegistry() override = default;

    QZRefPtr<PairedClient> Find(const QZUuid& id);
    // One locked step for a pairing session: a known phone's record begins the pairing
    // (PairedClient::BeginPairing); an unknown one gets a new record without keys, unless
    // kMaxPairedClients records exist (null then, nothing changed). Counts a change either way;
    // isNew tells which.
    QZRefPtr<PairedClient> AddOrUpdate(int32_t platformCode, const QZString& name, const QZUuid& id,
                                       PhoneSession* session, bool* isNew);
    // True when a record of the record's id was there and is gone.
    bool Remove(PairedClient* record);
    // The user unlinks a phone: its session is stopped and its record removed.
    void Unlink(PairedClient* record);
    // Every record into out (emptied first), in the order they were added; the change count,
    // which moves with every AddOrUpdate and every removal.
    int32_t GetClients(PairedClientArray* out);
    int32_t GetCount();
    // Some record is not in the middle of pairing (linked now, or paired and away).
    bool HasLinkedClient();
    void Clear();

    // Null for a dictionary of another format; records without an id or keys are dropped, and
    // of two with the same id the first is kept.
    static QZRefPtr<PairedClientRegistry> FromDictionary(const QZDictionary* dict);
    // Records without keys are left out.
    QZRefPtr<QZDictionary> ToDictionary();

private:
    std::mutex m_lock;
    StoredRecordList<PairedClient> m_records;
    int32_t m_changeCount = 0;
};

// Most recently seen first; records never seen last. Equal times keep no particular order.
void SortClientsByLastSeen(PairedClientArray* clients);
