/*
 * Drives a Network source's assets in the library from the state of its link. Link events arrive
 * on the link's thread and become a posted call to OnLinkChanged, which either starts a fresh
 * watcher (OnLinkUp) or withdraws the assets. The watcher's report hands a whole list to a
 * ScanMergeJob, and that job's report hands the merged list to the base class. m_lock guards only
 * the job and list references, and each report first checks that its sender is still the current
 * job, so reports of replaced jobs are dropped.
 */
#include "library/indexing/network_handler.h"

#include <new>
#include <utility>

#include "library/assets/asset_list.h"
#include "library/indexing/create_source_watcher.h"
#include "library/indexing/indexing_progress.h"
#include "library/library_host.h"
#include "library/sources/source.h"

namespace {

NetworkSource* AsNetworkSource(PhotoSource* source) {
    return source && source->GetType() == kSourceTypeNetwork ? static_cast<NetworkSource*>(source) : nullptr;
}

}  // namespace

NetworkSourceHandler::NetworkSourceHandler(LibraryHost* library) : SourceHandler(library) {}

NetworkSourceHandler::~NetworkSourceHandler() = default;

bool NetworkSourceHandler::Init(PhotoSource* source) {
    NetworkSource* network = AsNetworkSource(source);
    if (!network || !SourceHandler::Init(source)) return false;
    // The delegate is kept so that Close unsubscribes the same object it added.
    m_linkDelegate = QZMakeDelegate<&NetworkSourceHandler::OnLinkEvent>(this);
    network->LinkEvent() += m_linkDelegate.Get();
    return true;
}

void NetworkSourceHandler::Close() {
    // Holds a reference so the handler outlives its own teardown. The link event is left before
    // the link is switched off.
    QZRefPtr<NetworkSourceHandler> self(this);
    if (NetworkSource* network = AsNetworkSource(GetSource())) {
        if (m_linkDelegate) network->LinkEvent() -= m_linkDelegate.Get();
        network->SetLinkEnabled(false);
    }
    m_linkDelegate.Reset();
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        m_pendingChange.Reset();
    }
    CloseJobs();
    SourceHandler::Close();
}

bool NetworkSourceHandler::Start() {
    NetworkSource* network = AsNetworkSource(GetSource());
    if (!network) return false;
    network->SetLinkEnabled(true);
    // A link that came up before the handler listened.
    if (network->HasLink()) OnLinkUp();
    return true;
}

void NetworkSourceHandler::CloseCoreStep() {
    if (NetworkSource* network = AsNetworkSource(GetSource())) network->SetLinkEnabled(false);
    Withdraw();
}

// Storing the call in m_pendingChange drops the reference to any earlier one that has not run yet.
// The call is built before the lock is taken, so the allocation happens outside it.
void NetworkSourceHandler::OnLinkEvent(void*, void*) {
    // On the link's thread: the handler reacts on the main thread.
    QZRefPtr<QZPostedCall> call(
        new (std::nothrow) QZPostedCall(QZMakeDelegate<&NetworkSourceHandler::OnLinkChanged>(this), nullptr));
    boost::lock_guard<boost::mutex> hold(m_lock);
    m_pendingChange = std::move(call);
}

void NetworkSourceHandler::OnLinkChanged(void*, void*) {
    QZRefPtr<NetworkSourceHandler> self(this);
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        m_pendingChange.Reset();
    }
    // The link's state is read when the call runs, not what the event said, so a burst of changes
    // ends in the latest state.
    NetworkSource* network = AsNetworkSource(GetSource());
    if (network && network->HasLink())
        OnLinkUp();
    else
        Withdraw();
}

void NetworkSourceHandler::CloseJobs() {
    // The references are moved out under m_lock and closed outside it, because the merge's Close
    // stops its thread and waits for it. A received list still held here was never handed over, so
    // it is released.
    QZRefPtr<SourceWatcher> watcher;
    QZRefPtr<ScanMergeJob> merge;
    QZRefPtr<AssetList> received;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        watcher = std::move(m_watcher);
        merge = std::move(m_merge);
        received = std::move(m_received);
    }
    if (watcher) watcher->Close();
    if (merge) merge->Close();
    if (received) ReleaseList(received);
}

bool NetworkSourceHandler::OnLinkUp() {
    NetworkSource* network = AsNetworkSource(GetSource());
    if (!network || !network->HasLink()) return false;
    // Earlier jobs close first. m_watcher is set before Start because OnListReceived drops any
    // report whose sender is not m_watcher. When Start fails, the slot is cleared only if no newer
    // watcher has taken it.
    CloseJobs();
    IndexingProgress* progress = GetProgress();
    if (progress) progress->Reset();
    QZRefPtr<SourceWatcher> watcher(CreateSourceWatcher(network));
    if (watcher) {
        watcher->FinishedEvent() += QZMakeDelegate<&NetworkSourceHandler::OnListReceived>(this);
        {
            boost::lock_guard<boost::mutex> hold(m_lock);
            m_watcher = watcher;
        }
        if (watcher->Start()) return true;
        {
            boost::lock_guard<boost::mutex> hold(m_lock);
            if (m_watcher == watcher) m_watcher.Reset();
        }
        watcher->Close();
    }
    if (progress) progress->SetFinished();
    return false;
}

void NetworkSourceHandler::OnListReceived(void* sender, void*) {
    QZRefPtr<NetworkSourceHandler> self(this);
    QZRefPtr<SourceWatcher> watcher(static_cast<SourceWatcher*>(sender));
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        // A report of a watcher that was replaced meanwhile is no longer wanted.
        if (m_watcher != watcher) return;
    }
    // The list is taken before CloseJobs, which closes this watcher.
    QZRefPtr<AssetList> list = watcher->TakeList();
    // A list request that failed (a reply cut short or spoilt, a dropped connection) leaves the
    // library with what it has: the part that came is not the other server's list.
    auto* network = dynamic_cast<NetworkSourceWatcher*>(watcher.Get());
    // A watcher of another kind has no result, so its list counts as whole.
    const bool whole = !network || network->GetResult() == 0;
    CloseJobs();
    if (list && !whole) {
        ReleaseList(list);
        list.Reset();
        if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    }
    if (!list) return;
    LibraryHost* library = GetLibrary();
    // m_received and m_merge are set before Start so that OnMergeDone finds its job and list.
    // After either failure below, the progress is marked finished.
    QZRefPtr<ScanMergeJob> merge(
        new (std::nothrow) ScanMergeJob(library ? library->GetRecentPhotoSlot() : nullptr, GetProgress()));
    if (merge) {
        merge->FinishedEvent() += QZMakeDelegate<&NetworkSourceHandler::OnMergeDone>(this);
        {
            boost::lock_guard<boost::mutex> hold(m_lock);
            m_received = list;
            m_merge = merge;
        }
        if (merge->Start(list)) return;
    } else {
        ReleaseList(list);
    }
    if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
}

void NetworkSourceHandler::OnMergeDone(void* sender, void*) {
    QZRefPtr<NetworkSourceHandler> self(this);
    QZRefPtr<ScanMergeJob> job(static_cast<ScanMergeJob*>(sender));
    QZRefPtr<AssetList> received;
    bool changed = job->GetResult();
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        if (m_merge != job) return;
        m_merge.Reset();
        received = m_received;
    }
    job->Close();
    if (!received) return;
    // Example: a first list that matches the stored one (changed false) is still taken, since
    // IsWaitingForFirstList holds. A later unchanged list is not taken; it stays in m_received
    // until the next CloseJobs releases it.
    bool take;
    {
        PhotoLibraryUpdateLock hold(GetLibrary());
        // After a withdrawal the library holds none of the source's assets: the next list comes
        // in even when it matches the stored one.
        take = changed || IsWaitingForFirstList() || m_withdrawn;
        if (take) {
            HandOver(received.Get());
            m_withdrawn = false;
        }
    }
    if (!take) return;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        // Once handed over, the list belongs to the base class, so it leaves m_received; otherwise
        // a later CloseJobs would release it. The check spares a newer received list.
        if (m_received == received) m_received.Reset();
    }
    if (LibraryHost* library = GetLibrary()) library->PostUpdate();
    if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
}

void NetworkSourceHandler::Withdraw() {
    if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    CloseJobs();
    LibraryHost* library = GetLibrary();
    if (!library) return;
    bool had;
    {
        PhotoLibraryUpdateLock hold(library);
        // Null is handed over only when the library holds a current or pending list of this
        // source. m_withdrawn then makes the next merged list be taken even when it is unchanged.
        had = GetCurrentList() != nullptr || GetPendingList() != nullptr;
        if (had) {
            HandOver(nullptr);
            m_withdrawn = true;
        }
    }
    if (had) library->PostUpdate();
}
