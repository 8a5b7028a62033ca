/*
 * Mirrors the server's File-type photo sources into a checked list. m_folders holds references to
 * the sources, and each row's item data is the source pointer that RowOf, RefreshStatus and
 * OnListItemChanged read back. A 500 ms timer calls RefreshStatus, which rewrites a row's State
 * cell only when it changed (cached per source id), switches the busy and ready pictures, sets the
 * status line and updates the app's indexing and sleep flags. Adding, removing or toggling a
 * folder changes the server's source list or the source between BeginChange and EndChange.
 * m_updating hides the page's own list edits from OnListItemChanged.
 */
#include "app/photos_page.h"

#include <algorithm>
#include <string>

#include "app/afx_wnd.h"
#include "app/drawing_helpers.h"
#include "app/resource_ids.h"
#include "app/tray_app.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "library/photo_library.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "platform/gtk/common_dialogs.h"
#include "server/photo_server.h"

namespace {

// The check boxes' column and the list's frame.
constexpr int32_t kCheckColumnWidth = 40;
// The State column's least width in SizeColumns, used when the autosized width is still too small
// or zero.
constexpr int32_t kMinStateWidth = 110;
// The browser's two lines: its window's title and the instruction shown inside it.
constexpr char16_t kBrowserTitle[] = u"Where are your photos?";
constexpr char16_t kBrowserInstruction[] = u"Please select the folder that contains your photos.";

// True while a browser runs, so a second call from the page or the wizard returns empty at once
// instead of opening another chooser.
bool g_browserOpen = false;
// Kept for the life of the process: the string's storage belongs to the foundation library,
// which may be gone when static objects are destroyed.
QZString& LastFolder() {
    static QZString* folder = new QZString;
    return *folder;
}
std::function<QZString(const QZString&)> g_browserHook;

// The uuid's raw bytes as the key of m_stateTexts; the explicit length keeps every byte, zeros
// included.
std::string IdKey(const QZUuid& id) { return std::string(reinterpret_cast<const char*>(id.Bytes()), QZUuid::kSize); }

// Strips every trailing '/' but keeps a lone root: "/a/b//" becomes "/a/b", and "/" stays "/"
// because the loop stops at length 1.
QZString WithoutTrailingSlash(QZString path) {
    while (path.GetLength() > 1 && path[path.GetLength() - 1] == u'/') path = path.Left(path.GetLength() - 1);
    return path;
}

// Deletes the files directly in the folder, then the folder when that left it empty.
void RemoveFilesAndFolder(const QZString& folder) {
    // An empty path or a missing folder deletes nothing, so an empty data path never reaches the
    // deletion calls.
    if (folder.IsEmpty() || !QZDirectoryExists(folder)) return;
    QZFileEntryArray entries;
    // Each entry found is deleted by its path; the folder removal below is attempted even when the
    // listing fails.
    if (QZFindFiles(entries, folder, true, false, false, nullptr, nullptr)) {
        for (int32_t i = 0; i < entries.Count(); ++i) QZDeleteFile(entries[i]->path);
    }
    QZRemoveDirectoryTree(folder, false);
}

}  // namespace

// Canonicalizes, then strips trailing slashes, so spellings that canonicalize alike give one key;
// an empty path stays empty without being canonicalized.
QZString FolderKey(const QZString& path) {
    if (path.IsEmpty()) return QZString();
    return WithoutTrailingSlash(QZCanonicalPathCopy(path));
}

void SetFolderBrowserForTesting(std::function<QZString(const QZString&)> hook) { g_browserHook = std::move(hook); }

QZString BrowseForPhotosFolder(CWnd* parent, const QZString& initialFolder) {
    if (g_browserOpen) return QZString();
    g_browserOpen = true;
    QZString start;
    // The given folder is used only when it exists; otherwise the browser starts at the last
    // folder chosen in this process, empty at first.
    if (!initialFolder.IsEmpty() && QZDirectoryExists(initialFolder)) start = initialFolder;
    else start = LastFolder();
    QZString chosen;
    if (g_browserHook) {
        chosen = g_browserHook(start);
    } else {
        std::string folder;
        // Strings cross to GTK as UTF-8 and the answer comes back through WideFromGtk; a chooser
        // that returns false leaves chosen empty.
        if (RunFolderChooser(TopWindowOf(parent), WholeUtf8(QZString(kBrowserTitle)), WholeUtf8(QZString(kBrowserInstruction)),
                             WholeUtf8(start), &folder))
            chosen = WideFromGtk(folder.c_str());
    }
    // Cleared before any check below, so every later return lets the next call open a browser
    // again.
    g_browserOpen = false;
    if (chosen.IsEmpty()) return QZString();
    // Normalized like stored folders so AddFolder can compare it; a folder that vanished meanwhile
    // gives empty.
    chosen = FolderKey(chosen);
    if (!QZDirectoryExists(chosen)) return QZString();
    // A path of 260 units or more is still returned, just not remembered.
    if (chosen.GetLength() < kRememberedFolderLimit) LastFolder() = chosen;
    return chosen;
}

QZUuid CreateRandomSourceId() { return QZUuid::NewRandomVersion4(); }

// Commands are bound before the window exists; the list's item-changed notification drives
// check-box and selection handling.
CPhotosPage::CPhotosPage() : CPreferencesPage(IDD_PHOTOS_PAGE) {
    SetTitle(u"Photos");
    OnCommand(IDC_ADD_FOLDER, [this] { AddFolder(); });
    OnCommand(IDC_REMOVE_FOLDER, [this] { RemoveFolder(); });
    OnCommand(IDC_PHOTOS_HELP, [this] { ShowHelp(); });
    OnCommandCode(IDC_FOLDER_LIST, LVN_ITEMCHANGED, [this] { OnListItemChanged(); });
}

CPhotosPage::~CPhotosPage() { QZReleaseTimer(m_timer); }

void CPhotosPage::BindControls() {
    DDX_Control(IDC_PHOTOS_STATUS, m_status);
    DDX_Control(IDC_FOLDER_LIST, m_list);
    DDX_Control(IDC_ADD_FOLDER, m_add);
    DDX_Control(IDC_REMOVE_FOLDER, m_remove);
    DDX_Control(IDC_PHOTOS_BUSY, m_busy);
    DDX_Control(IDC_PHOTOS_READY, m_ready);
}

// m_updating starts true, so notifications raised while Init fills the list are ignored; it drops
// only after Init is done.
bool CPhotosPage::OnInitDialog() {
    CPreferencesPage::OnInitDialog();
    Init();
    m_updating = false;
    return true;
}

// The animation and timer stop before the base destroys the controls, so no later tick reaches
// them; running instructions are ended too.
void CPhotosPage::OnDestroy() {
    m_busy.Stop();
    QZReleaseTimer(m_timer);
    CloseHowToDialog();
    CPreferencesPage::OnDestroy();
}

void CPhotosPage::Init() {
    m_list.SetCheckBoxes();
    m_list.InsertColumn(0, u"Path", LVCFMT_LEFT, 0);
    m_list.InsertColumn(1, u"State", LVCFMT_LEFT, 0);
    m_busy.LoadPicture(IDB_PHOTOS_BUSY);
    m_busy.SetBackgroundColor(GetDialogBackgroundColor());
    // The ready picture moves onto the busy one's top-left corner, keeping its own size, so the
    // two share a place and RefreshStatus shows one at a time.
    CRect busyBox, readyBox;
    m_busy.GetWindowRect(&busyBox);
    m_ready.GetWindowRect(&readyBox);
    m_ready.MoveWindow(busyBox.left, busyBox.top, readyBox.Width(), readyBox.Height());
    m_busy.ShowWindow(false);
    m_ready.ShowWindow(false);
    LoadPngIntoPicture(IDB_FINISHED, &m_ready);
    ReloadFolders();
    // Rows follow m_folders' order; the cast to FileSource holds because ReloadFolders keeps only
    // kSourceTypeFile sources.
    for (int32_t i = 0; i < m_folders.Count(); ++i) {
        PhotoSource* source = m_folders[i].Get();
        int32_t row = m_list.InsertItem(i, static_cast<FileSource*>(source)->GetFolder());
        m_list.SetItemText(row, 1, kEmptyStateText);
        // A checked box means the source is enabled.
        m_list.SetCheck(row, !source->IsDisabled());
        m_list.SetItemData(row, uintptr_t(source));
    }
    SizeColumns();
    RefreshStatus();
    // Nothing is selected yet, so Remove starts disabled.
    m_remove.EnableWindow(false);
    // Any earlier timer is released first, so a second Init leaves one timer ticking.
    QZReleaseTimer(m_timer);
    m_timer = new QZTimer(kPhotosPollMs);
    m_timer->Tick += QZMakeWeakDelegate<&CPhotosPage::OnTick>(this).Get();
    m_timer->Start();
}

// Rebuilds m_folders in the source list's order, File sources only; with no app, server or list it
// stays empty. The list's rows are not touched.
void CPhotosPage::ReloadFolders() {
    m_folders.RemoveAll();
    CTrayApp* app = CTrayApp::GetInstance();
    QZRefPtr<SourceList> sources = app && app->GetServer() ? app->GetServer()->GetSourceList() : QZRefPtr<SourceList>();
    if (!sources) return;
    for (int32_t i = 0; i < sources->Count(); ++i) {
        PhotoSource* source = sources->GetAt(i);
        if (source && source->GetType() == kSourceTypeFile) m_folders.Add(QZRefPtr<PhotoSource>(source));
    }
}

// Linear search by item-data pointer; -1 when no row holds the source.
int32_t CPhotosPage::RowOf(PhotoSource* source) const {
    for (int32_t i = 0; i < m_list.GetItemCount(); ++i) {
        if (m_list.GetItemData(i) == uintptr_t(source)) return i;
    }
    return -1;
}

void CPhotosPage::OnTick(void*, void*) {
    RefreshStatus();
    // The flag is cleared before AddFolder runs, so one request gives one Add.
    if (m_addOnOpen) {
        m_addOnOpen = false;
        AddFolder();
    }
}

// Example: a 500-pixel-wide box whose State column autosizes to 0 gets a State width of 110, and
// Path gets 500 - 110 - 40 = 350.
void CPhotosPage::SizeColumns() {
    m_list.AutoSizeColumn(1);
    // The list's box, not the tree's own size, which grows with its columns; the check box
    // column and the frame take their share.
    CRect box;
    m_list.GetWindowRect(&box);
    // GTK measures an autosized column only when it lays the list out, so the first sizing may
    // see no width yet.
    int32_t state = std::max(m_list.GetColumnWidth(1), kMinStateWidth);
    m_list.SetColumnWidth(0, box.Width() - state - kCheckColumnWidth);
}

void CPhotosPage::RefreshStatus() {
    CTrayApp* app = CTrayApp::GetInstance();
    // With no folders, the status line shows only the port failure text (empty when there is
    // none); rows and pictures are left as they are.
    if (m_folders.Count() == 0) {
        QZString status = app ? app->GetPortFailureText() : QZString();
        if (status != m_statusText) m_status.SetWindowText(status);
        m_statusText = status;
        return;
    }
    PhotoServer* server = app ? app->GetServer() : nullptr;
    QZRefPtr<PhotoLibrary> library = server ? server->GetLibrary() : QZRefPtr<PhotoLibrary>();
    // SourceStatusText receives allIdle and total with every row; what they hold after the loop
    // decides the pictures, the app's flag and the photo count.
    bool allIdle = true;
    int32_t total = 0;
    bool resize = false;
    for (int32_t row = 0; row < m_list.GetItemCount(); ++row) {
        auto* source = reinterpret_cast<PhotoSource*>(m_list.GetItemData(row));
        if (!source) continue;
        QZString text = app ? app->SourceStatusText(library.Get(), source, &allIdle, &total) : QZString();
        if (text.IsEmpty()) text = kEmptyStateText;
        // A new id gets an empty entry and text is never empty here, so a new row's cell is always
        // written once; after that only changed texts are written and only they ask for a resize.
        QZString& shown = m_stateTexts[IdKey(source->GetId())];
        if (shown == text) continue;
        shown = text;
        m_list.SetItemText(row, 1, text);
        resize = true;
    }
    // The app's flags change only on a transition; sleep is allowed only when indexing is idle and
    // no device is counted.
    if (app && allIdle != app->IsIndexingDone()) {
        app->SetIndexingDone(allIdle);
        app->AllowSleep(allIdle && app->GetDeviceCount() == 0);
    }
    QZString status;
    if (!allIdle) {
        m_ready.ShowWindow(false);
        m_busy.ShowWindow(true);
        m_busy.Start();
        status = u"Indexing your photos";
    } else {
        m_ready.ShowWindow(true);
        m_busy.ShowWindow(false);
        m_busy.Stop();
        int32_t n = total;
        // Outside first update mode the count is the merged assets', read under the index lock;
        // otherwise the total from the rows stands.
        if (library && !library->IsInFirstUpdateMode()) {
            PhotoLibraryIndexLock lock(library.Get());
            if (const QZArray<Asset*>* merged = library->GetMergedAssets()) n = merged->Count();
        }
        // 1 gives "photo" and 2 or more "photos"; the number is grouped with commas, 12345 showing
        // as "12,345".
        if (n == 0) {
            status = u"Ready: no photo found.\n";
        } else {
            QZString grouped;
            QZFormatNumberGrouped(grouped, n, u',');
            status.Format(u"Ready: Kelvo has found %s unique photo%s.\n", grouped.GetText(), n >= 2 ? u"s" : u"");
        }
    }
    // Phones cannot reach the program: the user reads why here, not only on stderr, and no ready
    // mark says otherwise beside it.
    if (app && !app->GetPortFailureText().IsEmpty()) {
        status = app->GetPortFailureText();
        m_ready.ShowWindow(false);
    }
    // The label is written only when its text changed, not on every tick.
    if (status != m_statusText) {
        m_statusText = status;
        m_status.SetWindowText(status);
    }
    if (resize) SizeColumns();
}

// A reference keeps the selected source alive for RemoveFolder after its row is gone; Remove is
// enabled only with a selection.
void CPhotosPage::SelectSource(PhotoSource* source) {
    m_selected = QZRefPtr<PhotoSource>(source);
    m_remove.EnableWindow(source != nullptr);
}

// The pointer is cleared before EndDialog, so ShowHelp's check after DoModal finds it gone and a
// second call does nothing.
void CPhotosPage::CloseHowToDialog() {
    CHowToImportDlg* open = m_howTo;
    m_howTo = nullptr;
    if (open) open->EndDialog(IDCANCEL);
}

// m_howTo points at a stack dialog only while DoModal runs; it is cleared afterwards only if still
// this dialog, as CloseHowToDialog may have cleared it already.
void CPhotosPage::ShowHelp() {
    if (m_howTo) return;
    CHowToImportDlg dialog(this);
    m_howTo = &dialog;
    dialog.DoModal();
    if (m_howTo == &dialog) m_howTo = nullptr;
}

void CPhotosPage::AddFolder() {
    CloseHowToDialog();
    CTrayApp* app = CTrayApp::GetInstance();
    PhotoServer* server = app ? app->GetServer() : nullptr;
    QZRefPtr<SourceList> sources = server ? server->GetSourceList() : QZRefPtr<SourceList>();
    if (!sources) return;
    QZString initial;
    // Only with no folders yet does the browser start in the Pictures folder; otherwise at the
    // last folder chosen.
    if (m_folders.Count() == 0) initial = CTrayApp::GetPicturesFolder();
    QZString chosen = BrowseForPhotosFolder(this, initial);
    if (chosen.IsEmpty()) return;
    QZString key = FolderKey(chosen);
    // A folder already listed is not added again: its row is scrolled to and selected instead.
    for (int32_t i = 0; i < m_folders.Count(); ++i) {
        // Folder names on Linux differ by case, so the comparison keeps it.
        if (FolderKey(static_cast<FileSource*>(m_folders[i].Get())->GetFolder()) != key) continue;
        int32_t row = RowOf(m_folders[i].Get());
        m_list.EnsureVisible(row);
        m_list.SelectItem(row, true);
        return;
    }
    // A new source gets a fresh random id and the normalized key as its folder.
    QZRefPtr<PhotoSource> source(new FileSource(sources.Get(), CreateRandomSourceId(), key));
    m_folders.Add(source);
    // Hides the insertion's notifications from OnListItemChanged, which would otherwise compare
    // the new row's check box with its source.
    m_updating = true;
    int32_t row = m_list.InsertItem(m_list.GetItemCount(), key);
    m_list.SetCheck(row, !source->IsDisabled());
    m_list.SetItemData(row, uintptr_t(source.Get()));
    m_list.EnsureVisible(row);
    m_list.SelectItem(row, true);
    m_updating = false;
    SelectSource(source.Get());
    // The server's list gains the source and the library rebuilds its handlers between BeginChange
    // and EndChange.
    server->BeginChange(true);
    sources->Add(source.Get());
    if (QZRefPtr<PhotoLibrary> library = server->GetLibrary()) library->RebuildHandlers();
    server->EndChange(true);
    app->UpdateTrayStatus();
    RefreshStatus();
    // The import instructions follow every added folder.
    ShowHelp();
}

void CPhotosPage::RemoveFolder() {
    QZRefPtr<PhotoSource> source = m_selected;
    // Needs a selection that still has a row.
    if (!source || RowOf(source.Get()) < 0) return;
    CTrayApp* app = CTrayApp::GetInstance();
    PhotoServer* server = app ? app->GetServer() : nullptr;
    QZRefPtr<SourceList> sources = server ? server->GetSourceList() : QZRefPtr<SourceList>();
    if (!sources) return;
    // Only the source's own data folder goes; an empty path (a source without a list) must never
    // name anything to delete.
    QZString dataFolder = source->GetFolderPath();
    QZString dynFolder = source->GetDynFolderPath();
    // The row goes before m_folders drops its reference, while the local reference keeps the
    // source alive to the end of this method.
    m_updating = true;
    m_list.DeleteItem(RowOf(source.Get()));
    m_folders.Remove(source);
    m_updating = false;
    server->BeginChange(true);
    sources->Remove(source.Get());
    if (QZRefPtr<PhotoLibrary> library = server->GetLibrary()) library->RebuildHandlers();
    server->EndChange(true);
    app->UpdateTrayStatus();
    // m_folders is rebuilt from the server's list after the removal.
    ReloadFolders();
    SelectSource(nullptr);
    SetChanged(true);
    // The cached text goes too, so a row for the same id later is written afresh.
    m_stateTexts.erase(IdKey(source->GetId()));
    RefreshStatus();
    // Files are deleted only after the server no longer lists the source; the dyn folder goes only
    // when the data folder exists.
    if (!dataFolder.IsEmpty() && QZDirectoryExists(dataFolder)) {
        RemoveFilesAndFolder(dynFolder);
        RemoveFilesAndFolder(dataFolder);
    }
}

// Every row's box is compared with its source's flag, because the notification does not name the
// row; a mismatch flips the flag, replaces the source in the library and selects that row.
void CPhotosPage::OnListItemChanged() {
    if (m_updating) return;
    CTrayApp* app = CTrayApp::GetInstance();
    PhotoServer* server = app ? app->GetServer() : nullptr;
    for (int32_t row = 0; row < m_list.GetItemCount(); ++row) {
        auto* source = reinterpret_cast<PhotoSource*>(m_list.GetItemData(row));
        if (!source || !server) continue;
        bool checked = m_list.GetCheck(row);
        if (checked == !source->IsDisabled()) continue;
        server->BeginChange(true);
        source->SetDisabled(!checked);
        if (QZRefPtr<PhotoLibrary> library = server->GetLibrary()) library->ReplaceSource(source);
        server->EndChange(true);
        app->UpdateTrayStatus();
        SetChanged(true);
        m_list.SelectItem(row, true);
        RefreshStatus();
    }
    // Then follows the selection mark: a different row, or none (-1 gives null), updates
    // m_selected and the Remove button.
    int32_t selected = m_list.GetSelectionMark();
    auto* chosen = selected >= 0 ? reinterpret_cast<PhotoSource*>(m_list.GetItemData(selected)) : nullptr;
    if (chosen != m_selected.Get()) SelectSource(chosen);
}
