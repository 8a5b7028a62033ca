/*
 * Turns folder-watch events and the ends of rescans into messages on one queue, which
 * LibraryRescanThread drains on its own thread while running at most one handler's rescan at a
 * time. LibraryWatcher::Start builds the thread and registers each handler's folder with a
 * QZFolderWatcher. It also maps watch ids to handlers, records which sources lie inside others,
 * and falls back to polling when a folder or the whole watch cannot be used. Run first queues a
 * whole scan of every handler, then loops on messages, polling on a timeout when any handler is
 * polled. Each time no handler is left queued, the library is asked for an update.
 */
#include "library/indexing/library_watcher.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "foundation/clock.h"
#include "foundation/paths.h"
#include "library/library_host.h"

namespace {

// Gives a null id when arg or its entry is missing. MapId never maps a null id, so Handle finds no
// handler and drops the message.
QZUuid EntryId(void* arg) {
    auto* event = static_cast<QZFolderEventArg*>(static_cast<QZMTRefClass*>(arg));
    return event && event->GetEntry() ? event->GetEntry()->GetId() : QZUuid();
}

// The watched sources whose folders lie inside another watched source's folder: the folder
// watch reports only the outer one as settled.
void MapNested(LibraryRescanThread* thread) {
    const auto& handlers = thread->GetHandlers();
    QZArray<QZString> folders;
    for (int32_t i = 0; i < handlers.Count(); ++i)
        folders.Add(thread->IsMapped(handlers[i]->GetWatchId()) ? QZGetCanonicalFolder(handlers[i]->GetFolder()) : QZString());
    for (int32_t o = 0; o < handlers.Count(); ++o) {
        const QZString& outer = folders[o];
        if (outer.IsEmpty()) continue;
        for (int32_t i = 0; i < handlers.Count(); ++i)
            if (QZPathLiesInside(folders[i], outer)) thread->AddNested(handlers[o], handlers[i]);
    }
}

void LogPolling(const char* why, uint32_t intervalMs) {
    // Prints whole seconds, so the default 300000 ms shows as 300 s.
    std::fprintf(stderr, "kelvo: %s; photo folders are rescanned every %u s instead\n", why,
                 unsigned(intervalMs / 1000));
}

}  // namespace

// ---- LibraryWatchState ----

LibraryWatchState::LibraryWatchState(LibraryHost* library) : m_library(library) {}

// Only OnStop puts messages on the queue without passing through here.
void LibraryWatchState::Post(LibraryWatchMessage* message) { queue.PushBack(message); }

QZRefPtr<LibraryHost> LibraryWatchState::GetLibrary() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    // The returned reference keeps the library alive for the caller even if DropLibrary runs right
    // after.
    return m_library;
}

void LibraryWatchState::DropLibrary() {
    QZRefPtr<LibraryHost> library;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        // The library is moved into a local, so its last release happens after the mutex is
        // unlocked, when the block ends.
        library = std::move(m_library);
    }
}

void LibraryWatchState::OnFolderChanged(void*, void* arg) {
    QZRefPtr<LibraryWatchMessage> message(new (std::nothrow) LibraryWatchMessage(LibraryWatchMessage::kChanged, EntryId(arg)));
    // If the allocation fails, the event is lost without notice.
    if (message) Post(message);
}

void LibraryWatchState::OnFolderSettled(void*, void* arg) {
    QZRefPtr<LibraryWatchMessage> message(new (std::nothrow) LibraryWatchMessage(LibraryWatchMessage::kSettled, EntryId(arg)));
    if (message) Post(message);
}

void LibraryWatchState::OnFolderMounts(void*, void* arg) {
    auto* event = static_cast<QZFolderEventArg*>(static_cast<QZMTRefClass*>(arg));
    QZRefPtr<LibraryWatchMessage> message(new (std::nothrow) LibraryWatchMessage(LibraryWatchMessage::kMounts, EntryId(arg)));
    // Nothing is posted without an event, since its mount lists are the whole point of the
    // message.
    if (!message || !event) return;
    const QZArray<QZString>& points = event->GetMountPoints();
    for (int32_t i = 0; i < points.Count(); ++i) message->mountPoints.push_back(points[i]);
    const QZArray<QZString>& inside = event->GetMountedInside();
    for (int32_t i = 0; i < inside.Count(); ++i) message->mountedInside.push_back(inside[i]);
    Post(message);
}

void LibraryWatchState::OnScanFinished(void* sender, void*) {
    auto* handler = static_cast<FileSourceHandler*>(sender);
    // The sender is the handler whose scan ended.
    QZRefPtr<LibraryWatchMessage> message(new (std::nothrow) LibraryWatchMessage(LibraryWatchMessage::kScanDone, handler->GetWatchId()));
    if (!message) return;
    message->handler = handler;
    // The scan number lets Handle ignore the end of a rescan that another has since replaced.
    message->scan = handler->GetScanNumber();
    Post(message);
}

// ---- LibraryRescanThread ----

LibraryRescanThread::LibraryRescanThread(LibraryWatchState* state, LibraryHost* library) : m_state(state) {
    const auto& handlers = library->GetHandlers();
    for (int32_t i = 0; i < handlers.Count(); ++i) {
        auto* handler = dynamic_cast<FileSourceHandler*>(handlers[i].Get());
        PhotoSource* source = handler ? handler->GetSource() : nullptr;
        // Only enabled sources of the File type with a FileSourceHandler are kept.
        if (!source || source->GetType() != kSourceTypeFile || source->IsDisabled()) continue;
        m_handlers.Add(QZRefPtr<FileSourceHandler>(handler));
    }
}

bool LibraryRescanThread::MapId(const QZUuid& id, FileSourceHandler* handler, QZFolderEntry* folder) {
    // A null id or one already mapped is refused. A second handler whose folder got the same id is
    // not mapped, and the first keeps the id.
    if (id.IsNull() || IsMapped(id)) return false;
    handler->SetWatchId(id);
    if (folder && !m_folders.Set(id, QZRefPtr<QZFolderEntry>(folder))) return false;
    return m_ids.Set(id, handler);
}

// A handler may be added twice; the queued check in PollAll keeps it from being queued twice.
void LibraryRescanThread::AddPolled(FileSourceHandler* handler) { m_polled.Add(QZRefPtr<FileSourceHandler>(handler)); }

void LibraryRescanThread::AddNested(FileSourceHandler* outer, FileSourceHandler* inner) {
    m_nested.Add(Nested{outer, inner});
}

uint32_t LibraryRescanThread::Run() {
    m_changesSeen = false;
    QZArray<QZRefPtr<QZDelegate>> relays;
    for (int32_t i = 0; i < m_handlers.Count(); ++i) {
        FileSourceHandler* handler = m_handlers[i];
        // Every handler starts queued for a whole scan and is listed in m_firstScans, so the cost
        // of its first rescan is not told to its folder.
        handler->WantWholeScan();
        handler->SetRescanQueued(true);
        m_pending.push_back(handler);
        m_firstScans.push_back(handler);
        // Set so that the queue draining after these first scans asks the library for an update.
        m_changesSeen = true;
        QZRefPtr<QZDelegate> relay = QZMakeDelegate<&LibraryWatchState::OnScanFinished>(m_state.Get());
        handler->ScanFinishedEvent() += relay;
        // relays[i] belongs to m_handlers[i], because both are filled in this same loop.
        relays.Add(relay);
    }
    if (!m_pending.empty()) StartNext();
    while (true) {
        QZRefPtr<LibraryWatchMessage> message;
        if (m_polled.Count() > 0) {
            // The wait restarts after every message, so a steady stream of messages pushes the
            // next poll back.
            if (!m_state->queue.PopTimeout(message, m_pollMs)) {
                PollAll();
                continue;
            }
        } else {
            m_state->queue.Pop(message);
        }
        // Handle returns false only for kStop.
        if (!message || !Handle(message)) break;  // a null item is a stop too
    }
    // The relays are removed so the handlers no longer post to a state this thread lets go of.
    for (int32_t i = 0; i < m_handlers.Count(); ++i) m_handlers[i]->ScanFinishedEvent() -= relays[i];
    m_handlers.RemoveAll();
    m_polled.RemoveAll();
    m_ids.Clear();
    m_folders.Clear();
    m_firstScans.clear();
    m_state.Reset();
    return 0;
}

void LibraryRescanThread::OnStop() {
    QZRefPtr<LibraryWatchMessage> message(new (std::nothrow) LibraryWatchMessage(LibraryWatchMessage::kStop, QZUuid()));
    // Without a message the queue still wakes: a null item is taken as a stop too.
    m_state->queue.PushBack(message.Get());
}

bool LibraryRescanThread::Handle(LibraryWatchMessage* message) {
    if (message->kind == LibraryWatchMessage::kStop) {
        // A stop drops every pending rescan, cancels the current one and clears its queued mark.
        // It also empties the queue of anything posted after it.
        m_pending.clear();
        m_currentAgain = false;
        if (m_current) {
            m_current->StopScan();
            m_current->SetRescanQueued(false);
            m_current.Reset();
        }
        m_state->queue.Clear();
        return false;
    }
    // A scan end carries its handler because two sources can share one watch id. Every other kind
    // is looked up by id.
    FileSourceHandler* handler = message->kind == LibraryWatchMessage::kScanDone ? message->handler.Get()
                                                                                 : m_ids.Lookup(message->id);
    if (!handler) return true;
    switch (message->kind) {
    case LibraryWatchMessage::kChanged:
    case LibraryWatchMessage::kSettled:
        HandleFolder(message->kind, handler);
        for (int32_t i = 0; i < m_nested.Count(); ++i)
            if (m_nested[i].outer == handler) HandleFolder(message->kind, m_nested[i].inner);
        break;
    case LibraryWatchMessage::kMounts:
        HandleMounts(handler, *message);
        break;
    case LibraryWatchMessage::kScanDone:
        // The end of a cancelled rescan is not the end of the one that replaced it.
        if (handler != m_current.Get() || message->scan != handler->GetScanNumber()) break;
        // Still queued when it waits for its rescan once more.
        if (!std::exchange(m_currentAgain, false)) handler->SetRescanQueued(false);
        // Done before m_current is reset; the cost is measured from m_currentStartMs.
        NoteRescanCost(handler);
        m_current.Reset();
        handler->StopScan();
        // Mounts told after the rescan last looked at them are walked by one more.
        if (handler->HasMountChanges() && !handler->IsRescanQueued()) Enqueue(handler);
        StartNext();
        break;
    default:
        break;
    }
    return true;
}

void LibraryRescanThread::HandleFolder(uint32_t kind, FileSourceHandler* handler) {
    // A folder that changes during its rescan lets that rescan run to its end and is rescanned
    // once more after it: a busy folder reports at least every kQZFolderReportBoundMs, and a
    // rescan restarted at each report would hand nothing over until the folder rests.
    if (handler != m_current.Get() && kind == LibraryWatchMessage::kChanged) return;
    // Only a settle, or a change during this handler's own rescan, gets here. Either way the next
    // rescan walks the whole folder.
    handler->WantWholeScan();
    Request(handler);
}

void LibraryRescanThread::HandleMounts(FileSourceHandler* handler, const LibraryWatchMessage& message) {
    const std::vector<QZString>& points = message.mountPoints;
    // Unlike HandleFolder, no whole scan is asked for; the mount changes noted here are what the
    // handler's next scan walks.
    handler->NoteMountChanges(points, &message.mountedInside);
    Request(handler);
    // A nested source whose folder came or went with a file system is walked whole; mounts
    // inside its folder are told to it by its own report.
    for (int32_t i = 0; i < m_nested.Count(); ++i) {
        if (m_nested[i].outer != handler) continue;
        FileSourceHandler* inner = m_nested[i].inner;
        QZString folder = QZGetCanonicalFolder(inner->GetFolder());
        for (const QZString& point : points) {
            // The inner folder equal to or inside a point that came or went is rescanned whole,
            // once, however many points match.
            if (!QZPathIsOrLiesInside(folder, point)) continue;
            inner->WantWholeScan();
            Request(inner);
            break;
        }
    }
}

void LibraryRescanThread::Request(FileSourceHandler* handler) {
    // While the handler is running, at most one more entry for it goes into m_pending, however
    // many reports arrive during the rescan.
    if (handler == m_current.Get()) {
        if (!m_currentAgain) {
            m_currentAgain = true;
            m_pending.push_back(handler);
        }
        return;
    }
    // The queued mark keeps a handler from entering m_pending twice.
    if (!handler->IsRescanQueued()) Enqueue(handler);
    if (!m_current) StartNext();
}

void LibraryRescanThread::Enqueue(FileSourceHandler* handler) {
    handler->SetRescanQueued(true);
    m_pending.push_back(handler);
    // Marks that the next drain of the queue must ask the library for an update.
    m_changesSeen = true;
}

void LibraryRescanThread::PollAll() {
    for (int32_t i = 0; i < m_polled.Count(); ++i) {
        FileSourceHandler* handler = m_polled[i];
        // The current handler also gets the whole-scan request, but is neither queued nor
        // restarted.
        handler->WantWholeScan();
        if (handler != m_current.Get() && !handler->IsRescanQueued()) Enqueue(handler);
    }
    if (!m_current) StartNext();
}

void LibraryRescanThread::NoteRescanCost(FileSourceHandler* handler) {
    auto first = std::find(m_firstScans.begin(), m_firstScans.end(), handler);
    // The first rescan of each handler is skipped once and then struck from the list.
    if (first != m_firstScans.end()) {
        m_firstScans.erase(first);
        return;
    }
    QZRefPtr<QZFolderEntry> folder = m_folders.Lookup(handler->GetWatchId());
    // For example, a start at 1000 ms and an end at 4500 ms gives 3500. The value is clamped at 0
    // and is told only to handlers mapped with a folder entry.
    if (folder) folder->NoteReportCost(uint32_t(std::max<int64_t>(QZMonotonicNowMs() - m_currentStartMs, 0)));
}

void LibraryRescanThread::StartNext() {
    while (!m_pending.empty()) {
        QZRefPtr<FileSourceHandler> next = std::move(m_pending.front());
        m_pending.pop_front();
        m_current = next;
        m_currentStartMs = QZMonotonicNowMs();
        // A relist of mount points is walked on this thread: a stop must end it too.
        if (next->StartScan(&QZThread::IsStopRequested, this)) return;
        // No rescan to wait for: what the next one takes is told.
        m_firstScans.erase(std::remove(m_firstScans.begin(), m_firstScans.end(), next.Get()), m_firstScans.end());
        // A handler whose scan does not start loses its mark at once, and the loop tries the next
        // one.
        next->SetRescanQueued(false);
        m_current.Reset();
    }
    // m_changesSeen is only cleared at the start of Run, so once set, every drain with nothing
    // queued posts an update.
    if (!m_changesSeen) return;
    for (int32_t i = 0; i < m_handlers.Count(); ++i)
        if (m_handlers[i]->IsRescanQueued()) return;
    QZRefPtr<LibraryHost> library = m_state->GetLibrary();
    if (library) library->PostUpdate();
}

// ---- LibraryWatcher ----

LibraryWatcher::LibraryWatcher(LibraryHost* library) : m_state(new (std::nothrow) LibraryWatchState(library)) {}

LibraryWatcher::~LibraryWatcher() = default;

bool LibraryWatcher::Start() {
    // Refuses a second start and a watcher whose state could not be allocated.
    if (!m_state || m_thread) return false;
    QZRefPtr<LibraryHost> library = m_state->GetLibrary();
    // After Stop, DropLibrary leaves no library, so a stopped watcher cannot start again.
    if (!library) return false;
    QZRefPtr<LibraryRescanThread> thread(new (std::nothrow) LibraryRescanThread(m_state, library));
    if (!thread) return false;
    const auto& handlers = thread->GetHandlers();
    // With no File source, this succeeds without starting any thread, and IsRunning stays false.
    if (handlers.Count() == 0) return true;

    QZRefPtr<QZFolderWatcher> folders(new (std::nothrow) QZFolderWatcher());
    bool unwatched = false;
    // If the folder watcher could not be allocated, the loop does not run and every handler is
    // polled below.
    for (int32_t i = 0; i < handlers.Count() && folders; ++i) {
        FileSourceHandler* handler = handlers[i];
        QZUuid id = folders->AddFolder(handler->GetFolder());
        // A folder with no canonical path (missing now) cannot be watched: it is polled.
        if (id.IsNull()) {
            thread->AddPolled(handler);
            unwatched = true;
        } else {
            thread->MapId(id, handler, folders->GetFolder(id));
        }
    }
    // Runs after the mapping, since only mapped handlers can be outer folders.
    MapNested(thread);
    if (folders && folders->GetFolderCount() > 0) {
        folders->SetWaits(m_settings.idleMs, m_settings.settleMs, m_settings.boundMs, m_settings.pollBoundMs);
        if (m_settings.maxWatches > 0) folders->SetMaxWatches(m_settings.maxWatches);
        folders->ChangedEvent() += QZMakeDelegate<&LibraryWatchState::OnFolderChanged>(m_state.Get());
        folders->SettledEvent() += QZMakeDelegate<&LibraryWatchState::OnFolderSettled>(m_state.Get());
        folders->MountsEvent() += QZMakeDelegate<&LibraryWatchState::OnFolderMounts>(m_state.Get());
        // The settings' hook, when set, starts the watch in place of Start.
        bool started = m_settings.startFolders ? m_settings.startFolders(folders) : folders->Start();
        if (!started) {
            folders->Close();
            folders.Reset();
        }
    } else if (folders) {
        // No folder was added, so the watch is closed and the sources are polled.
        folders->Close();
        folders.Reset();
    }
    if (!folders) {
        // Without a folder watch the sources are still scanned, and then polled.
        for (int32_t i = 0; i < handlers.Count(); ++i) thread->AddPolled(handlers[i]);
        LogPolling("the photo folders cannot be watched", m_settings.pollMs);
    } else if (unwatched) {
        LogPolling("a photo folder is missing and cannot be watched", m_settings.pollMs);
    }
    thread->SetPollInterval(m_settings.pollMs);
    // Stored before the thread starts, so a failed start can stop and close the watch again.
    m_folders = folders;
    if (!thread->Start(this)) {
        if (m_folders) {
            m_folders->Stop();
            m_folders->Close();
            m_folders.Reset();
        }
        return false;
    }
    m_thread = thread;
    return true;
}

void LibraryWatcher::Post(LibraryWatchMessage* message) {
    if (m_state) m_state->Post(message);
}

bool LibraryWatcher::Stop() {
    // The folder watch goes first, before the thread that drains its messages.
    if (m_folders) {
        m_folders->Stop();
        m_folders->Close();
        m_folders.Reset();
    }
    bool result = true;
    // Moved out, so a second Stop finds no thread and returns true.
    QZRefPtr<LibraryRescanThread> thread = std::move(m_thread);
    if (thread) result = thread->Stop();
    if (m_state) m_state->DropLibrary();
    return result;
}

void LibraryWatcher::Close() {
    Stop();
    // After this, Post does nothing.
    m_state.Reset();
}
